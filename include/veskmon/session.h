/* veskmon/session.h: to come. */
