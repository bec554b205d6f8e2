// The manager session library (module snmpmgr): to come.
