// The platform support stand-in: to come.
