/*
 * fileio.h - configuration files and the agent's init file.
 *
 * OpenConfigFile and CloseConfigFile open and close any configuration file
 * for reading or writing. The init-file calls keep the current init file in
 * sfp and read it one record at a time:
 *
 *     if (OpenSnmpInitFile(path, CONFIG_MODE_READ) == CONFIG_OPENED) {
 *       SnmpInitEntry entry;
 *       int r;
 *       while ((r = ReadSnmpInitEntry(&entry)) != SNMP_INIT_END)
 *         if (r == SNMP_INIT_RECORD) use(&entry);   (SNMP_INIT_BAD_LINE: skip)
 *     }
 *     CloseSnmpInitFile();                           (after a failed open too)
 *
 * An init file is a text file of lines "<keyword> <rest>"; '#' starts a
 * comment, blank lines are skipped, and a line longer than 255 characters
 * is read as several lines. The keywords and what their records hold:
 *
 *     sysDescr, sysObjectID, sysLocation, sysContact, sysName   text in value.text
 *     snmpEnableAuthenTraps <integer>                           value.number
 *     community <name> <a.b.c.d> <word>    value.text, address, last.word
 *     trap <name> <a.b.c.d> [<port>]       value.text, address, last.port
 *                                          (no port: GetSNMPTrapPort())
 *
 * Reports go through dprintf in category 4096 (level 4) followed by
 * dlfprint with the line of the report in k_fileio.cc. The init-file calls
 * share sfp and are meant for one thread.
 */
#ifndef VESK_FILEIO_H
#define VESK_FILEIO_H

#include <stdint.h>
#include <stdio.h>

#include "vesk/export.h"

VESK_BEGIN_DECLS

/* Size of ConfigFile.file_name, its NUL included: a path of this length or
 * longer is refused. */
#define CONFIG_FILE_NAME_SIZE 96

/* The mode of OpenConfigFile that opens for writing (created or emptied);
 * any other mode opens for reading. */
#define CONFIG_MODE_READ 1
#define CONFIG_MODE_WRITE 2

/* Results of OpenConfigFile and OpenSnmpInitFile. */
#define CONFIG_OPENED 1
#define CONFIG_OPEN_FAILED 2

/* Results of ReadSnmpInitEntry. */
#define SNMP_INIT_RECORD 1   /* a record was read into the entry */
#define SNMP_INIT_END 3      /* end of the file */
#define SNMP_INIT_BAD_LINE 4 /* a line that is not a record; reading goes on */

/* Record types (SnmpInitEntry.type). */
#define SNMP_INIT_UNKNOWN 0 /* after a line with an unknown keyword */
#define SNMP_INIT_SYS_DESCR 1
#define SNMP_INIT_SYS_LOCATION 2
#define SNMP_INIT_SYS_CONTACT 3
#define SNMP_INIT_SYS_NAME 4
#define SNMP_INIT_ENABLE_AUTHEN_TRAPS 5
#define SNMP_INIT_COMMUNITY 6
#define SNMP_INIT_TRAP 7
#define SNMP_INIT_SYS_OBJECT_ID 18

/* Size of SnmpInitEntry.value.text, its NUL included. */
#define SNMP_INIT_VALUE_SIZE 256
/* Size of SnmpInitEntry.last.word, its NUL included: the longest last word
 * of a community line of 255 characters, "community n 0.0.0.0<word>", is
 * 255 - 9 - 1 - 1 - 1 - 7 = 236 characters. */
#define SNMP_INIT_LAST_SIZE 237

/* ConfigFile: an open configuration file. */
typedef struct ConfigFile {
  char file_name[CONFIG_FILE_NAME_SIZE]; /* the path given, NUL-terminated */
  FILE *stream;                          /* null when opening failed */
  int32_t line_count;                    /* lines read so far */
} ConfigFile;

/* SnmpInitEntry: one record of the init file. Members that a record does
 * not set keep their previous content. */
typedef struct SnmpInitEntry {
  int32_t type; /* SNMP_INIT_SYS_DESCR ... */
  int32_t line; /* number of the file line the record came from, from 1 */
  union {
    char text[SNMP_INIT_VALUE_SIZE]; /* text records; community and trap name */
    int32_t number;                  /* snmpEnableAuthenTraps */
  } value;
  uint32_t address; /* community and trap: IPv4 address, a.b.c.d as a << 24 | ... */
  union {
    char word[SNMP_INIT_LAST_SIZE]; /* community: its last word */
    int16_t port;                   /* trap: the UDP port */
  } last;
} SnmpInitEntry;

/* The current init file: set by OpenSnmpInitFile, read by ReadSnmpInitEntry,
 * closed by CloseSnmpInitFile (which sets it to null). */
VESK_API extern ConfigFile *sfp;

/* Opens name for writing (mode CONFIG_MODE_WRITE) or reading (any other
 * mode) and stores a new ConfigFile through place. Returns CONFIG_OPENED, or
 * CONFIG_OPEN_FAILED having reported: when the file cannot be opened the
 * record is stored all the same, with a null stream; when there is no
 * memory, or the path does not fit file_name, null is stored. Either way
 * the caller closes what was stored with CloseConfigFile. */
VESK_API int OpenConfigFile(const char *name, int mode, ConfigFile **place);

/* Closes the stream, if any, and releases file; null is ignored. */
VESK_API void CloseConfigFile(ConfigFile *file);

/* OpenConfigFile(name, mode, &sfp). */
VESK_API int OpenSnmpInitFile(const char *name, int mode);

/* CloseConfigFile(sfp), after which sfp is null. */
VESK_API void CloseSnmpInitFile(void);

/* Reads the next record of sfp into entry: SNMP_INIT_RECORD,
 * SNMP_INIT_BAD_LINE (reported; type is SNMP_INIT_UNKNOWN after an unknown
 * keyword and otherwise unchanged) or SNMP_INIT_END. Without an open init
 * file it reports and returns SNMP_INIT_END. */
VESK_API int ReadSnmpInitEntry(SnmpInitEntry *entry);

/* Writing an init file is not supported: returns 0 and does nothing. */
VESK_API int WriteSnmpInitFile(void);

VESK_END_DECLS

#endif /* VESK_FILEIO_H */
