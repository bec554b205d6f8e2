/* veskmon/names.h: to come. */
