/* veskmon/helpers.h: to come. */
