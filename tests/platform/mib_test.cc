// MIB name resolution: the description file and its faults, the table,
// identifiers from and to text, and the compiled object-name table against
// the installed description.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mib_control.h"
#include "orv.h"
#include "platform_dir.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "veskmon.h"

namespace vesk::test {
namespace {

using Arcs = std::vector<std::uint32_t>;

// A comment line's text of 64 characters.
#define COMMENT_OF_64 "a comment to read the line before in blocks of 16 bytes, at leng"

// Every object of the compiled table, in table order.
struct Object {
  // The name and identifier point at the compiled constants and are not copied. name_size counts
  // the closing NUL, and arcs counts the elements of id, which hold no instance arc.
  const char *name;
  std::size_t name_size;
  const std::uint32_t *id;
  std::size_t arcs;
};
// Turns one entry of the included list into a row of the table: sysDescr becomes STsysDescr with
// its size, then IDsysDescr with its 8 arcs. The sizes are right only while the ST and ID
// constants are arrays or literals; for pointers, sizeof would give the pointer's size.
#define VESKMON_OBJECT(n) {ST##n, sizeof ST##n, ID##n, sizeof ID##n / sizeof ID##n[0]},
const Object kObjects[] = {
#include "object_names.inc"
};
#undef VESKMON_OBJECT

// A null identifier gives an empty list, so a failed lookup shows as a mismatch in the comparison
// instead of a crash.
Arcs arcs_of(const OID *oid) { return oid == nullptr ? Arcs{} : Arcs(oid->oid_ptr, oid->oid_ptr + oid->length); }

// R, the private root, followed by more arcs.
Arcs private_id(std::initializer_list<std::uint32_t> more) {
  // The root has nine arcs, so private_id({1, 1, 3}) has twelve, and private_id({}) gives the root
  // alone for comparing prefixes.
  Arcs a = {1, 3, 6, 1, 4, 1, VESK_ENTERPRISE, 2, 16};
  a.insert(a.end(), more);
  return a;
}

// dotted is n arcs "1.1.1...".
std::string dotted(int n) {
  // Meant for n of 1 or more; the first arc is there before the loop, so dotted(3) is "1.1.1". The
  // tests use it to reach the limit on the number of arcs.
  std::string t = "1";
  for (int i = 1; i < n; ++i) t += ".1";
  return t;
}

// The loaded table is global to the process, so TearDown unloads it to keep one test's names out
// of the next. mib() uses one file name, so a second call replaces the text of the first; tests
// that do this between loads also rely on the table not depending on its file once loaded.
struct Mib : testing::Test {
  PlatformDir dir;
  void TearDown() override { orv::mib::unload(); }
  std::string mib(const std::string &text) { return dir.write("test.dat", text); }
};

TEST_F(Mib, WithoutADescriptionNamesFailAndNumbersWork) {
  // Loading first gives unload() a real table to drop, and sysDescr was a known name in it, so the
  // failed lookups below come from the unloading.
  ASSERT_EQ(NewMIBFromFile(mib("sysDescr 1.3.6.1.2.1.1.1 OCTET-STRING read-only\n").c_str()), 0);
  orv::mib::unload();  // as before the first load of a process
  EXPECT_EQ(mib_oid_table, nullptr);
  EXPECT_EQ(GetMIBTableIndex("sysDescr"), -1);
  errno = 0;
  EXPECT_EQ(MakeOIDFromDot("sysDescr.0"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A numeric identifier needs no table: only text that starts with a name is looked up.
  OID *oid = MakeOIDFromDot("1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(arcs_of(oid), (Arcs{1, 3, 6, 1, 2, 1, 1, 1, 0}));
  FreeOID(oid);
}

TEST_F(Mib, TheInstalledDescriptionMatchesTheCompiledTable) {
  ASSERT_EQ(NewMIBFromFile(VESKMON_MIB_FILE), 0);
  EXPECT_EQ(TakeEvents(), Events{});
  // These sizes must agree before the loop runs, because it indexes mib_oid_table with positions
  // of kObjects. ASSERT stops the test where EXPECT would let the loop read past the shorter
  // table.
  ASSERT_EQ(std::size(kObjects), 312u);
  ASSERT_EQ(VESKMON_OBJECT_COUNT, 312);
  ASSERT_EQ(mib_oid_count, 312);
  for (std::size_t i = 0; i < std::size(kObjects); ++i) {
    const Object &o = kObjects[i];
    SCOPED_TRACE(o.name);
    EXPECT_EQ(o.name_size, std::strlen(o.name) + 1);
    // Index i for object i means that the description lists its objects in the order of the
    // compiled table. Reordering either one alone fails here.
    EXPECT_EQ(GetMIBTableIndex(o.name), static_cast<int>(i));
    EXPECT_EQ(mib_oid_table[i].oid_length, static_cast<int32_t>(o.arcs));
    // The compiled arrays identify the object itself. A trailing 0 would be the instance of a
    // scalar, which callers append on their own.
    EXPECT_NE(o.id[o.arcs - 1], 0u) << "an instance arc";
    // Name, identifier and text agree both ways, with and without instance.
    OID *oid = MakeOIDFromDot(o.name);
    const Arcs id(o.id, o.id + o.arcs);
    EXPECT_EQ(arcs_of(oid), id);
    char text[ORV_DOT_BUFFER_SIZE];
    ASSERT_EQ(MakeDotFromOID(oid, text), 0);
    // The text is numeric, so this second conversion does not go through the name table and checks
    // the arcs independently of it.
    OID *back = MakeOIDFromDot(text);
    EXPECT_EQ(arcs_of(back), id);
    FreeOID(oid);
    FreeOID(back);
    // An instance is written after the name with a dot and ends up as one more arc after the
    // object's own.
    oid = MakeOIDFromDot((std::string(o.name) + ".7").c_str());
    Arcs instance = id;
    instance.push_back(7);
    EXPECT_EQ(arcs_of(oid), instance);
    FreeOID(oid);
  }
  // The standard objects come first, then the private ones under R.
  EXPECT_EQ(Arcs(IDsnmpEnableAuthenTraps, IDsnmpEnableAuthenTraps + 8),
            (Arcs{1, 3, 6, 1, 2, 1, 11, 30}));
  // Fixes the border between the two groups: 0 to 144 are the standard objects, 145 to 311 the
  // private ones. An object added to the standard group moves both indexes, as well as the start
  // of the loop below.
  EXPECT_EQ(std::string(kObjects[144].name), "snmpEnableAuthenTraps");
  EXPECT_EQ(std::string(kObjects[145].name), "platformType");
  for (std::size_t i = 145; i < std::size(kObjects); ++i) {
    const Arcs root = private_id({});
    // Compares only the first nine arcs with the root; whatever follows them is the object's place
    // below it.
    EXPECT_EQ(Arcs(kObjects[i].id, kObjects[i].id + root.size()), root) << kObjects[i].name;
  }
}

TEST_F(Mib, TheObjectsTheLibraryNames) {
  EXPECT_STREQ(STdomainName, "domainName");
  // Ten letters and the NUL: the size of a name constant includes its terminator.
  EXPECT_EQ(sizeof STdomainName, 11u);
  EXPECT_EQ(sizeof IDsysDescr / sizeof IDsysDescr[0], 8u);
  EXPECT_EQ(sizeof IDifIndex / sizeof IDifIndex[0], 10u);
  EXPECT_EQ(Arcs(IDifIndex, IDifIndex + 10), (Arcs{1, 3, 6, 1, 2, 1, 2, 2, 1, 1}));
  struct Case {
    const char *name;
    Arcs id;
  } const cases[] = {
      {STplatformAmbientTemp, private_id({1, 1, 3})},
      {STdomainName, private_id({1, 3, 1, 2})},
      {STconfNumProc, private_id({1, 2, 3})},
      {STprocStateGenNum, private_id({1, 5, 1, 2})},
  };
  ASSERT_EQ(NewMIBFromFile(VESKMON_MIB_FILE), 0);
  for (const Case &c : cases) {
    OID *oid = MakeOIDFromDot(c.name);
    EXPECT_EQ(arcs_of(oid), c.id) << c.name;
    FreeOID(oid);
  }
  OID *temp = MakeOIDFromDot("platformAmbientTemp.0");
  EXPECT_EQ(arcs_of(temp), private_id({1, 1, 3, 0}));
  FreeOID(temp);
  const int i = GetMIBTableIndex("domainName");
  // The index is used right below, and -1 for an unknown name would point in front of the table.
  ASSERT_GE(i, 0);
  // Through the two 16-bit fields the session library reads.
  const auto *entry = reinterpret_cast<const unsigned char *>(&mib_oid_table[i]);
  int16_t access, syntax;
  // Copying from bytes 8 and 10 checks the layout of the entry and not only its field names: a
  // field moved within the struct would pass a check by name but fail here.
  std::memcpy(&access, entry + 8, 2);
  std::memcpy(&syntax, entry + 10, 2);
  EXPECT_EQ(access, ORV_ACCESS_READ_WRITE);
  EXPECT_EQ(syntax, OCTET_STRING_TYPE);
}

TEST_F(Mib, EverySyntaxAndAccessWord) {
  // Besides the words, the lines vary in layout: CR LF, tabs, a comment after the object, and a
  // last line without its LF. The final identifier holds 4294967295, the largest value that fits a
  // 32-bit arc.
  ASSERT_EQ(NewMIBFromFile(mib("# all words\n"
                               "a 1 INTEGER not-accessible\n"
                               "b 1.2 OCTET-STRING read-only\n"
                               "c 1.3 NULL read-write\n"
                               "d 1.4 OBJECT-IDENTIFIER write-only\n"
                               "e 1.5 IpAddress read-only\n"
                               "f-g_h1 1.6 Counter read-only\n"
                               "G 1.7 Gauge read-only\r\n"
                               "\th\t1.8\tTimeTicks\tread-only\t# tabs\n"
                               "i 0.4294967295 Opaque read-only")
                               .c_str()),
            0);
  // In the order of the lines above. The access words map to 0 for not-accessible, 1 for
  // read-only, 2 for read-write and 3 for write-only.
  struct Want {
    int16_t syntax;
    int16_t access;
  } const want[] = {
      {INTEGER_TYPE, 0},   {OCTET_STRING_TYPE, 1}, {NULL_TYPE, 2},
      {OBJECT_ID_TYPE, 3}, {IP_ADDRESS_TYPE, 1},   {COUNTER_TYPE, 1},
      {GAUGE_TYPE, 1},     {TIME_TICKS_TYPE, 1},   {OPAQUE_TYPE, 1},
  };
  ASSERT_EQ(mib_oid_count, 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(mib_oid_table[i].syntax, want[i].syntax) << i;
    EXPECT_EQ(mib_oid_table[i].access, want[i].access) << i;
  }
  EXPECT_EQ(GetMIBTableIndex("f-g_h1"), 5);
  // The table holds "G" but no "g": names are matched with their case.
  EXPECT_EQ(GetMIBTableIndex("g"), -1);
  OID *oid = MakeOIDFromDot("i.1");
  EXPECT_EQ(arcs_of(oid), (Arcs{0, 4294967295u, 1}));
  FreeOID(oid);
}

TEST_F(Mib, AFaultyFileFailsAndLeavesThePreviousTable) {
  // This table has to survive each failed load below. The file it came from is overwritten by the
  // next call of mib().
  ASSERT_EQ(NewMIBFromFile(mib("old 1.3.6 INTEGER read-only\n").c_str()), 0);
  // A std::string, so that the lines with a NUL byte can be built with an explicit length. An
  // empty fault marks a line that looks odd but is well formed, so its load succeeds.
  struct Case {
    std::string line;
    const char *fault;
  } const cases[] = {
      {"x 1.3 INTEGER", "missing field"},
      {"x", "missing field"},
      {"x 1.3 INTEGER read-only more", "extra field"},
      {"1x 1.3 INTEGER read-only", "bad name"},
      {"x.y 1.3 INTEGER read-only", "bad name"},
      {"x! 1.3 INTEGER read-only", "bad name"},
      // Each neighbour of the ranges of name characters, and past a first
      // block of 16 characters.
      {"x@ 1.3 INTEGER read-only", "bad name"},
      {"x[ 1.3 INTEGER read-only", "bad name"},
      {"x` 1.3 INTEGER read-only", "bad name"},
      {"x{ 1.3 INTEGER read-only", "bad name"},
      {"x/ 1.3 INTEGER read-only", "bad name"},
      {"x: 1.3 INTEGER read-only", "bad name"},
      {"x\xc1 1.3 INTEGER read-only", "bad name"},
      {"abcdefghijklmnopq+ 1.3 INTEGER read-only", "bad name"},
      {"_x 1.3 INTEGER read-only", "bad name"},
      {std::string(128, 'x') + " 1.3 INTEGER read-only", "name too long"},
      {"x 1..3 INTEGER read-only", "bad identifier"},
      {"x 1.3. INTEGER read-only", "bad identifier"},
      {"x .1.3 INTEGER read-only", "bad identifier"},
      {"x 1.4294967296 INTEGER read-only", "bad identifier"},
      {"x 1.-3 INTEGER read-only", "bad identifier"},
      {"x " + dotted(129) + " INTEGER read-only", "bad identifier"},
      {"x 1.3 integer read-only", "unknown syntax"},
      {"x 1.3 OCTET_STRING read-only", "unknown syntax"},
      {"x 1.3 INTEGER readonly", "unknown access"},
      {"x 1.3 INTEGER " + std::string(2048, 'r'), "line too long"},
      {"x 1.3 INTEGER " + std::string(70000, 'r'), "line too long"},  // beyond the window
      {std::string("x 1.3 INT\0EGER read-only", 24), "NUL byte in line"},
      {std::string("x 1.3 INTEGER read-only # \0", 28), "NUL byte in line"},
      {std::string("# \0", 3), "NUL byte in line"},
      // Lines that look plain up to a point.
      {"x 1.3 INTEGER read-only\r\r", "unknown access"},
      {"x 1.3 INTEGER\tread-only\r x", "extra field"},
      {"x  1.3  INTEGER  read-only  #", ""},
      {"x 1.3 INTEGER\t", "missing field"},
      {"x 1.3.6.1.2.1.1.1.0.0.0.0.0.0.0.0.0.0.0.0.0.1. INTEGER read-only", "bad identifier"},
      {"x 1.3 OBJECT-IDENTIFIERS read-only", "unknown syntax"},
      {"x 1.3 OBJECT-IDENTIFIER read-only-", "unknown access"},
      {"x 1.3 INTEGER READ-ONLY", "unknown access"},
      {"x 1.3 NUL read-only", "unknown syntax"},
      {"x " + std::string(40, ' ') + "1.3" + std::string(40, ' ') + "Gauge" +
           std::string(40, ' ') + "read-only" + std::string(40, ' ') + "x",
       "extra field"},
  };
  // Each line at the end of the file and before more lines: read from a
  // place with and without 16 bytes after it, and with and without its LF.
  for (const Case &c : cases) {
    for (const char *after : {"\n", "", "\n# " COMMENT_OF_64 "\nlast 1.3.8 INTEGER read-only\n"}) {
      SCOPED_TRACE(c.line.substr(0, 60) + (*after == '\0' ? " (no LF)" : ""));
      const std::string path = mib("# header\nnew 1.3.7 INTEGER read-only\n" + c.line + after);
      errno = 0;
      if (*c.fault == '\0') {
        EXPECT_EQ(NewMIBFromFile(path.c_str()), 0);
        EXPECT_EQ(TakeEvents(), Events{});
        // The object follows "new" in the file, so its index is 1.
        EXPECT_EQ(GetMIBTableIndex("x"), 1);
        // The successful load replaced the old table, and the next round expects to find it again.
        EXPECT_EQ(NewMIBFromFile(mib("old 1.3.6 INTEGER read-only\n").c_str()), 0);
        continue;
      }
      EXPECT_EQ(NewMIBFromFile(path.c_str()), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(TakeEvents(),
                (Events{{4, "orv_mib", "NewMIBFromFile: " + path + ":3: " + c.fault + "\n"},
                        {3, "orv_mib", "NewMIBFromFile: " + path + " not loaded: 1 faults\n"}}));
      // The old name still resolves, the new one does not, and the count is still 1, so nothing of
      // the refused file reached the table.
      EXPECT_EQ(GetMIBTableIndex("old"), 0);
      EXPECT_EQ(GetMIBTableIndex("new"), -1);
      EXPECT_EQ(mib_oid_count, 1);
    }
  }
}

// An object reads the same however its line is laid out, at the end of the
// file or before more (where it is read 16 bytes at a time).
TEST_F(Mib, AnObjectReadsTheSameHoweverItIsLaidOut) {
  // At 40 spaces the gap is longer than two blocks of 16 bytes, so the reader has to carry the
  // search for the next field across blocks.
  const std::string wide(40, ' ');
  // Apart from the blanks, the variants cover a leading space, a CR at the end, a comment that
  // touches the access word, and arcs with leading zeros, where 0099.02 has to read as 99.2.
  const std::string lines[] = {
      "platformObjectName 1.3.6.1.4.1.99.2 Counter read-write",
      "platformObjectName" + wide + "1.3.6.1.4.1.99.2" + wide + "Counter" + wide + "read-write",
      "platformObjectName 1.3.6.1.4.1.99.2 Counter read-write" + wide,
      "platformObjectName\t1.3.6.1.4.1.99.2\tCounter\tread-write",
      " platformObjectName 1.3.6.1.4.1.99.2 Counter read-write",
      "platformObjectName 1.3.6.1.4.1.99.2 Counter read-write\r",
      "platformObjectName 1.3.6.1.4.1.99.2 Counter read-write# said",
      "platformObjectName 1.3.6.1.4.1.99.2 Counter read-write \t # said",
      "platformObjectName 1.3.6.1.4.1.0099.02 Counter read-write",
  };
  for (const std::string &line : lines) {
    for (const char *after : {"", "\n", "\n# " COMMENT_OF_64 "\n"}) {
      SCOPED_TRACE(line + (*after == '\0' ? " (no LF)" : ""));
      // The object in front differs from the tested one only in its last arc, so the tested line
      // is also read as the neighbour of a nearly equal identifier.
      ASSERT_EQ(NewMIBFromFile(mib("b 1.3.6.1.4.1.99.1 INTEGER read-only\n" + line + after).c_str()), 0);
      EXPECT_EQ(TakeEvents(), Events{});
      ASSERT_EQ(mib_oid_count, 2);
      EXPECT_EQ(GetMIBTableIndex("platformObjectName"), 1);
      EXPECT_EQ(mib_oid_table[1].syntax, COUNTER_TYPE);
      EXPECT_EQ(mib_oid_table[1].access, ORV_ACCESS_READ_WRITE);
      OID *oid = MakeOIDFromDot("platformObjectName");
      EXPECT_EQ(arcs_of(oid), (Arcs{1, 3, 6, 1, 4, 1, 99, 2}));
      FreeOID(oid);
    }
  }
}

// Each identifier's arcs, whatever it shares with the one before: all but
// its last arc, less, more, a prefix that is not a whole arc, nothing.
TEST_F(Mib, NeighboursShareArcsAndOnlyWholeOnes) {
  // The expected arcs are written out by hand and not derived from the text. The order of the rows
  // matters, since each is read after the one above it: ".1.2" before ".1.22", and "1" before
  // "10", agree as text but not in their last arc. Some identifiers occur twice, which is allowed;
  // only names have to be unique.
  const std::vector<std::pair<std::string, Arcs>> objects = {
      {"1.3.6.1.2.1.2.2.1.1", {1, 3, 6, 1, 2, 1, 2, 2, 1, 1}},
      {"1.3.6.1.2.1.2.2.1.2", {1, 3, 6, 1, 2, 1, 2, 2, 1, 2}},
      {"1.3.6.1.2.1.2.2.1.22", {1, 3, 6, 1, 2, 1, 2, 2, 1, 22}},
      {"1.3.6.1.2.1.2.2.1.2", {1, 3, 6, 1, 2, 1, 2, 2, 1, 2}},
      {"1.3.6.1.2.1.2.2.1.2.7.8", {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 7, 8}},
      {"1.3.6.1.2.1.2.2", {1, 3, 6, 1, 2, 1, 2, 2}},
      {"1.3.6.1.2.1.2.20", {1, 3, 6, 1, 2, 1, 2, 20}},
      {"1.3.6.1.2.1.22.2", {1, 3, 6, 1, 2, 1, 22, 2}},
      {"1.3.6.1.2.1.2", {1, 3, 6, 1, 2, 1, 2}},
      {"1.3.6.1.2.1.2", {1, 3, 6, 1, 2, 1, 2}},
      {"2.3.6.1.2.1.2", {2, 3, 6, 1, 2, 1, 2}},
      {"1", {1}},
      {"10", {10}},
      {"10.4294967295.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", {10, 4294967295u, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"10.4294967295.1.1.1.1.1.1.1.1.1.1.1.1.1.1.2", {10, 4294967295u, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
      {"10.4294967295.1.1.1.1.1.1.1.1.1.1.1.1.1.1", {10, 4294967295u, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  // The blanks decide where the identifier starts in its line and how far it is from the fields
  // beside it, so the same neighbours are read at different positions.
  for (const char *blank : {" ", "\t", "                                  "}) {
    SCOPED_TRACE(std::string("apart by \"") + blank + "\"");
    std::string text;
    // The names are numbered to keep them unique even where two rows share an identifier.
    for (std::size_t i = 0; i < objects.size(); ++i)
      text.append("o").append(std::to_string(i)).append(blank).append(objects[i].first)
          .append(blank).append("Gauge read-only\n");
    ASSERT_EQ(NewMIBFromFile(mib(text).c_str()), 0);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const std::string name = std::string("o").append(std::to_string(i));
      OID *oid = MakeOIDFromDot(name.c_str());
      EXPECT_EQ(arcs_of(oid), objects[i].second) << objects[i].first;
      FreeOID(oid);
    }
  }
}

TEST_F(Mib, EveryFaultAndDuplicateIsReported) {
  const std::string path = mib("a 1.1 INTEGER read-only\n"
                               "b 1.2 INTEGER read-only\n"
                               "a 1.3 INTEGER read-only\n"
                               "c 1.4 INTEGER\n"
                               "a 1.5 INTEGER read-only\n");
  EXPECT_EQ(NewMIBFromFile(path.c_str()), -1);
  // The duplicates are looked for once every line is well formed.
  EXPECT_EQ(TakeEvents(),
            (Events{{4, "orv_mib", "NewMIBFromFile: " + path + ":4: missing field\n"},
                    {3, "orv_mib", "NewMIBFromFile: " + path + " not loaded: 1 faults\n"}}));
  const std::string dup = mib("a 1.1 INTEGER read-only\n"
                              "b 1.2 INTEGER read-only\n"
                              "a 1.3 INTEGER read-only\n"
                              "b 1.4 INTEGER read-only\n"
                              "a 1.5 INTEGER read-only\n");
  EXPECT_EQ(NewMIBFromFile(dup.c_str()), -1);
  EXPECT_EQ(TakeEvents(),
            (Events{{4, "orv_mib", "NewMIBFromFile: " + dup + ":3: duplicate name a (first on line 1)\n"},
                    {4, "orv_mib", "NewMIBFromFile: " + dup + ":5: duplicate name a (first on line 1)\n"},
                    {4, "orv_mib", "NewMIBFromFile: " + dup + ":4: duplicate name b (first on line 2)\n"},
                    {3, "orv_mib", "NewMIBFromFile: " + dup + " not loaded: 3 faults\n"}}));
  // No load has succeeded in this test, so there is no earlier table to keep and the pointer stays
  // null.
  EXPECT_EQ(mib_oid_table, nullptr);
}

TEST_F(Mib, UnreadableFilesAndAnEmptyOne) {
  const std::string missing = dir.file("missing.dat");
  errno = 0;
  // The three failures differ in errno and level: a missing file and a directory are logged at
  // level 3, a null path at level 4 as the caller's mistake.
  EXPECT_EQ(NewMIBFromFile(missing.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(NewMIBFromFile(dir.path().c_str()), -1);  // a directory: refused
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(NewMIBFromFile(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeEvents(),
            (Events{{3, "orv_mib",
                     "NewMIBFromFile: cannot open " + missing + ": No such file or directory\n"},
                    {3, "orv_mib", "NewMIBFromFile: cannot open " + dir.path() + ": not a regular file\n"},
                    {4, "orv_mib", "NewMIBFromFile: null path\n"}}));
  // A description without objects loads, and resolves no name.
  ASSERT_EQ(NewMIBFromFile(mib("a 1 INTEGER read-only\n").c_str()), 0);
  // The object "a" was loaded just before, so its disappearance shows that an empty description
  // replaces the table like any other and does not count as a failed load.
  EXPECT_EQ(NewMIBFromFile(mib("# nothing\n\n").c_str()), 0);
  EXPECT_EQ(mib_oid_count, 0);
  EXPECT_EQ(GetMIBTableIndex("a"), -1);
  EXPECT_EQ(GetMIBTableIndex(nullptr), -1);
}

// What is not a regular file is refused at once (a FIFO without a writer
// would keep the reader waiting, a device would feed it without end), and
// the previous table stays.
TEST_F(Mib, OnlyARegularFileIsRead) {
  ASSERT_EQ(NewMIBFromFile(mib("old 1.3.6 INTEGER read-only\n").c_str()), 0);
  Fifo fifo(dir.file("fifo.dat"));
  const std::string link = dir.file("link.dat");
  // The link has a name of its own, and the event must quote that name and not the target's.
  std::filesystem::create_symlink(fifo.path(), link);
  struct Case {
    std::string path;
    int error;
  } const cases[] = {
      {fifo.path(), EINVAL},
      {link, EINVAL},  // followed: the FIFO
      {"/dev/null", EINVAL},
      {dir.path(), EISDIR},
  };
  // The message is the same for every row; only errno tells a directory (EISDIR) from the other
  // kinds (EINVAL).
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(NewMIBFromFile(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(TakeEvents(), (Events{{3, "orv_mib",
                                     "NewMIBFromFile: cannot open " + c.path +
                                         ": not a regular file\n"}}));
    // Checked after each refusal, so a row that damaged the table is named by its trace.
    EXPECT_EQ(GetMIBTableIndex("old"), 0);
  }
  // A regular file read through a symbolic link is read as ever.
  std::filesystem::create_symlink(mib("new 1.3.7 INTEGER read-only\n"), dir.file("new.dat"));
  EXPECT_EQ(NewMIBFromFile(dir.file("new.dat").c_str()), 0);
  EXPECT_EQ(GetMIBTableIndex("new"), 0);
}

// A description of many faults reports the first 100 one by one and
// counts the rest in one event; duplicates share that bound.
TEST_F(Mib, TheFaultsOfOneLoadAreReportedWithinABound) {
  // The lines come from plain function pointers, so the lambdas cannot capture anything and
  // receive the line's index instead. first_line also selects the expected number of faults
  // further down.
  struct Case {
    const char *what;
    std::string (*line)(int i);
    std::string fault;
    int first_line;  // of the first fault
  } const cases[] = {
      {"malformed", [](int) { return std::string("x 1.3 INTEGER"); }, "missing field", 2},
      {"duplicates",
       [](int i) { return "dup 1.3." + std::to_string(i) + " INTEGER read-only"; },
       "duplicate name dup (first on line 2)", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "first 1.1 INTEGER read-only\n";
    for (int i = 0; i < 250; ++i) text += c.line(i) + "\n";
    const std::string path = mib(text);
    EXPECT_EQ(NewMIBFromFile(path.c_str()), -1);
    const int faults = c.first_line == 2 ? 250 : 249;
    Events expected;
    for (int i = 0; i < 100; ++i)
      expected.push_back({4, "orv_mib", "NewMIBFromFile: " + path + ":" +
                                            std::to_string(c.first_line + i) + ": " + c.fault +
                                            "\n"});
    // With 100 faults reported, the remainder is 150 or 149. The closing event gives the full
    // number, not just the reported part.
    expected.push_back({4, "orv_mib", "NewMIBFromFile: " + path + ": " +
                                          std::to_string(faults - 100) +
                                          " more faults not reported\n"});
    expected.push_back({3, "orv_mib", "NewMIBFromFile: " + path + " not loaded: " +
                                          std::to_string(faults) + " faults\n"});
    EXPECT_EQ(TakeEvents(), expected);
  }
}

// A description holds at most 65536 objects: one more is a fault, and the
// load fails without keeping the rest.
TEST_F(Mib, ADescriptionHoldsAtMost65536Objects) {
  // The order matters: the load of 65536 objects succeeds and becomes the table that must still be
  // there after the load of 65537 fails.
  for (int objects : {65536, 65537}) {
    SCOPED_TRACE(objects);
    std::string text;
    text.reserve(static_cast<std::size_t>(objects) * 24);
    for (int i = 0; i < objects; ++i)
      text.append("o").append(std::to_string(i)).append(" 1.").append(std::to_string(i))
          .append(" Gauge read-only\n");
    const std::string path = mib(text);
    if (objects == 65536) {
      ASSERT_EQ(NewMIBFromFile(path.c_str()), 0);
      EXPECT_EQ(mib_oid_count, 65536);
      EXPECT_EQ(GetMIBTableIndex("o65535"), 65535);
      EXPECT_EQ(TakeEvents(), Events{});
      continue;
    }
    EXPECT_EQ(NewMIBFromFile(path.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TakeEvents(),
              (Events{{4, "orv_mib", "NewMIBFromFile: " + path + ":65537: more than 65536 objects\n"},
                      {3, "orv_mib", "NewMIBFromFile: " + path + " not loaded: 1 faults\n"}}));
    // This is the table of the previous round, not the first 65536 objects of the refused file.
    EXPECT_EQ(mib_oid_count, 65536);
  }
}

TEST_F(Mib, FailedAllocationsLeaveThePreviousTable) {
  const std::string path = mib("a 1.1 INTEGER read-only\nb 1.2 INTEGER read-write\n");
  // The same file is loaded again below, so "b" has index 1 before, during and after the failures,
  // and one check serves every step.
  ASSERT_EQ(NewMIBFromFile(path.c_str()), 0);
  const Events no_memory = {{3, "orv_mib", "NewMIBFromFile: malloc: " + kNoMemory + "\n"}};
  ForEachAllocationFailure(
      [&] {
        const int rc = NewMIBFromFile(path.c_str());
        EXPECT_EQ(GetMIBTableIndex("b"), 1);
        return rc;
      },
      [](int) {}, std::vector<Events>(6, no_memory));
}

TEST_F(Mib, IdentifiersFromText) {
  // "long" has 127 arcs, one below the limit of 128, so "long.5" just fits and "long.5.6" does
  // not.
  ASSERT_EQ(NewMIBFromFile(mib("sysDescr 1.3.6.1.2.1.1.1 OCTET-STRING read-only\n"
                               "long " + dotted(127) + " INTEGER read-only\n")
                               .c_str()),
            0);
  std::string arcs128 = "1";
  for (int i = 1; i < 128; ++i) {
    arcs128 += '.';
    arcs128 += std::to_string(i);
  }
  // Three outcomes share this struct: arcs given means success with exactly these; no arcs and an
  // error means failure; no arcs and error 0 means success where only the length of 128 is
  // checked. An unknown name gives ENOENT, but "nosuch.-1" gives EINVAL, so the form of the text
  // is judged before the name is looked up.
  struct Case {
    std::string text;
    Arcs arcs;  // empty: fails with error
    int error;
  } const cases[] = {
      {"sysDescr", {1, 3, 6, 1, 2, 1, 1, 1}, 0},
      {"sysDescr.0", {1, 3, 6, 1, 2, 1, 1, 1, 0}, 0},
      {"sysDescr.4294967295.1", {1, 3, 6, 1, 2, 1, 1, 1, 4294967295u, 1}, 0},
      {"1", {1}, 0},
      {"0.0", {0, 0}, 0},
      {"01.3", {1, 3}, 0},
      {"long.5", [] {
         Arcs a(127, 1);
         a.push_back(5);
         return a;
       }(),
       0},
      {"long.5.6", {}, EINVAL},
      {"nosuch", {}, ENOENT},
      {"nosuch.0", {}, ENOENT},
      {"sysdescr.0", {}, ENOENT},
      {"sysDescr.", {}, EINVAL},
      {"sysDescr..0", {}, EINVAL},
      {"sysDescr.-2", {}, EINVAL},
      {"sysDescr.0x1", {}, EINVAL},
      {"sysDescr.0 ", {}, EINVAL},
      {"sys Descr", {}, EINVAL},
      {"nosuch.-1", {}, EINVAL},
      {"", {}, EINVAL},
      {".1.3", {}, EINVAL},
      {"-1", {}, EINVAL},
      {"1..3", {}, EINVAL},
      {"1.3.", {}, EINVAL},
      {"1.4294967296", {}, EINVAL},
      {"1.99999999999999999999999", {}, EINVAL},
      {arcs128, {}, 0},
      {arcs128 + ".1", {}, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    errno = 0;
    OID *oid = MakeOIDFromDot(c.text.c_str());
    if (c.arcs.empty() && c.error != 0) {
      EXPECT_EQ(oid, nullptr);
      EXPECT_EQ(errno, c.error);
    } else if (c.arcs.empty()) {
      ASSERT_NE(oid, nullptr);
      EXPECT_EQ(oid->length, 128);
    } else {
      EXPECT_EQ(arcs_of(oid), c.arcs);
    }
    // The failing cases arrive here with a null pointer, so the test relies on FreeOID accepting
    // null.
    FreeOID(oid);
  }
  errno = 0;
  EXPECT_EQ(MakeOIDFromDot(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The stand-in reports nothing itself: its callers log the failures.
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Mib, IdentifiersAsTextStayInTheirBuffer) {
  // Converts the arcs in a buffer with 16 extra bytes of '#' behind the permitted size, and fails
  // if any of them changes. The result is read up to its NUL, so a failed conversion must leave a
  // terminated string as well.
  auto text_of = [](const Arcs &arcs, int *rc) {
    std::vector<char> buffer(ORV_DOT_BUFFER_SIZE + 16, '#');
    // OID holds a pointer to non-const arcs, hence the cast. An empty list may give a null pointer
    // here, which is accepted with a length of 0.
    OID oid{static_cast<int32_t>(arcs.size()), const_cast<std::uint32_t *>(arcs.data())};
    *rc = MakeDotFromOID(&oid, buffer.data());
    for (std::size_t i = ORV_DOT_BUFFER_SIZE; i < buffer.size(); ++i)
      EXPECT_EQ(buffer[i], '#') << "written past the buffer";
    return std::string(buffer.data());
  };
  int rc = 0;
  EXPECT_EQ(text_of({1, 3, 6, 1, 2, 1, 1, 1, 0}, &rc), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text_of({}, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text_of({0, 4294967295u}, &rc), "0.4294967295");
  EXPECT_EQ(text_of({10, 9, 100, 0, 12345, 7}, &rc), "10.9.100.0.12345.7");
  // The most arcs written without a check per arc, each at its longest.
  std::string longest = "4294967295";
  for (int i = 1; i < 57; ++i) longest += ".4294967295";
  // 57 arcs of 10 digits and 56 dots make 626 characters, which fit.
  EXPECT_EQ(text_of(Arcs(57, 4294967295u), &rc), longest);
  EXPECT_EQ(rc, 0);
  // 639 characters fit with the NUL; 640 do not. 58 arcs of 10 digits and
  // 57 dots are 637 characters, a last arc ".9" makes 639, ".99" 640.
  Arcs arcs(58, 1000000000u);
  arcs.push_back(9);
  EXPECT_EQ(text_of(arcs, &rc).size(), 639u);
  EXPECT_EQ(rc, 0);
  arcs.back() = 99;
  // The calls before this one succeeded, so errno is cleared to show that ERANGE comes from the
  // text that does not fit.
  errno = 0;
  // Too long a text leaves an empty string, not one cut off at the end of the buffer, which could
  // pass for a shorter identifier.
  EXPECT_EQ(text_of(arcs, &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, ERANGE);
  // The most arcs at their greatest length need 1280 digits and 127 dots, more than twice the
  // buffer.
  EXPECT_EQ(text_of(Arcs(128, 4294967295u), &rc), "");
  EXPECT_EQ(rc, -1);

  // Starts as "x" so that the empty string after the refused call can only come from that call.
  char buffer[ORV_DOT_BUFFER_SIZE] = "x";
  EXPECT_EQ(MakeDotFromOID(nullptr, buffer), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(buffer, "");
  // A null array is refused once the length says there are arcs in it, unlike the empty identifier
  // above. A negative length is refused as well.
  OID no_array{3, nullptr};
  EXPECT_EQ(MakeDotFromOID(&no_array, buffer), -1);
  OID negative{-1, nullptr};
  EXPECT_EQ(MakeDotFromOID(&negative, buffer), -1);
  std::uint32_t one = 1;
  OID fine{1, &one};
  // The identifier is valid here, so the refusal is due to the missing buffer alone.
  EXPECT_EQ(MakeDotFromOID(&fine, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeEvents(), Events{});
}

}  // namespace
}  // namespace vesk::test
