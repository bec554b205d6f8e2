// The error texts and the lookup of the platform type.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/alloc.h"
#include "internal/session.h"
#include "session_fixture.h"
#include "support/alloc_fault.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

// The module is fixed at "snmpmgr", the name EventsOf filters by further down, so expected events
// need only a level and a text.
Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

TEST(ErrorTexts, EveryCodeHasItsTextAndOthersAreFormatted) {
  // The position in the array is the error code: texts[9] has to be the text of
  // SNMP_ERR_NOT_INITIALIZED, and texts[16] that of SNMP_ERR_TRAP_SINK.
  const char *const texts[] = {"no error",
                               "initialization failed",
                               "no such object",
                               "memory allocation error",
                               "error accessing MIB",
                               "IO error",
                               "invalid cluster name",
                               "srcParty, dstParty or context does not exist",
                               "SNMP internal library error",
                               "library not initialized properly",
                               "error auth",
                               "error sending IO",
                               "error no response",
                               "error parsing",
                               "error parsing PDU",
                               "UNIX system call error",
                               "error connecting to trap-sink daemon"};
  for (int code = 0; code < 17; ++code) {
    EXPECT_STREQ(snmp_strerror(code), texts[code]);
    // This compares pointers, not characters: the function has to hand out the table's own entry,
    // not a copy of it.
    EXPECT_EQ(snmp_strerror(code), snmp_errlist[code]);
  }
  const char *seventeen = snmp_strerror(17);
  EXPECT_STREQ(seventeen, "unknown snmp_errno 17\n");
  const char *minus_one = snmp_strerror(-1);
  // The second call has overwritten the first text, which is why the text for 17 is checked before
  // this call is made.
  EXPECT_EQ(minus_one, seventeen) << "one static buffer";
  EXPECT_STREQ(minus_one, "unknown snmp_errno -1\n");
  // The smallest 32-bit value has no positive counterpart and, with its sign, takes the most
  // characters to print.
  EXPECT_STREQ(snmp_strerror(INT32_MIN), "unknown snmp_errno -2147483648\n");
  EXPECT_EQ(SNMP_ERR_TRAP_SINK, 16);
  EXPECT_EQ(SNMP_ERR_NOT_INITIALIZED, 9);
}

class PlatformTypeTest : public SessionTest {
 protected:
  // Type runs the lookup with platform.conf holding conf.
  std::string Type(const std::string &conf) {
    sandbox_.Write("platform.conf", conf);
    char *type = mgr::snmp_GetPlatformType();
    std::string out = type != nullptr ? type : "(null)";
    // The string is the caller's to release, so it is copied into out first. After a failed lookup
    // release_c is given null.
    release_c(type);
    return out;
  }
};

// The host is alpha here. The first row has both a domain and a board for it and yields t1, the
// second only a board and yields t2. The last two name it nowhere, so they yield null and one
// event.
TEST_F(PlatformTypeTest, TheDomainOfTheHostComesFirstThenTheControlBoard) {
  const struct {
    const char *conf;
    const char *type;
    Events events;
  } cases[] = {
      {"domain beta t0\ndomain alpha t1\ncontrol-board alpha t2\n", "t1", {}},
      {"domain beta t0\ncontrol-board gamma t3\ncontrol-board alpha t2\n", "t2", {}},
      {"domain beta t0\ncontrol-board gamma t3\n",
       "(null)",
       {E(3, "libveskmon:snmp_GetPlatformTypeViaCbConfig:did not find platform alpha\n")}},
      {"", "(null)",
       {E(3, "libveskmon:snmp_GetPlatformTypeViaCbConfig:did not find platform alpha\n")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conf);
    // No error code is 99, so finding it afterwards shows that the lookup leaves snmp_errno alone,
    // even when it finds nothing.
    snmp_errno = 99;
    EXPECT_EQ(Type(c.conf), c.type);
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(snmp_errno, 99);
  }
}

TEST_F(PlatformTypeTest, ALongestTypeIsCopiedWhole) {
  const std::string type(775, 'x');
  EXPECT_EQ(Type("domain alpha " + type + "\n"), type);
}

// Run n makes allocation n fail, counting from 0, until a run ends with no failure fired. The
// number of allocations therefore need not be known here.
TEST_F(PlatformTypeTest, EveryAllocationFailsInTurn) {
  sandbox_.Write("platform.conf", "control-board alpha t2\n");
  // The platform library's allocations come first (it logs them itself);
  // the copy of the type is the library's own. A failure in the domain
  // lookup leaves the control-board lookup to find the type.
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    const long live_before = seam::live();
    TakeEvents();
    seam::fail_nth_from_now(n);
    char *type = mgr::snmp_GetPlatformType();
    const bool fired = seam::fired();
    // Only the lookup runs between arming and disarming, so a failure that fired belongs to it.
    seam::disarm();
    const Events events = TakeEvents();
    // Here n has passed the last allocation: this is the undisturbed run, and it ends the loop.
    if (!fired) {
      ASSERT_NE(type, nullptr);
      EXPECT_STREQ(type, "t2");
      release_c(type);
      EXPECT_EQ(seam::live(), live_before);
      break;
    }
    if (type != nullptr) {
      // A failure in the domain lookup: the control-board lookup found it.
      EXPECT_STREQ(type, "t2");
      release_c(type);
      EXPECT_EQ(EventsOf(events, "snmpmgr"),
                Events{E(7, "libveskmon:snmp_GetPlatformTypeViaDomainConfig:get_domain_config failed")});
      EXPECT_EQ(seam::live(), live_before);
      continue;
    }
    EXPECT_EQ(seam::live(), live_before);
    const Events own = EventsOf(events, "snmpmgr");
    ASSERT_FALSE(own.empty());
    const bool copy_failed =
        own.back() == E(3, "libveskmon:snmp_GetPlatformTypeViaCbConfig:strdup(2) failed; errno " +
                               kNoMemory + "\n");
    const bool lookup_failed =
        own.back() == E(3, "libveskmon:snmp_GetPlatformTypeViaCbConfig:get_cb_config failed");
    EXPECT_TRUE(copy_failed || lookup_failed) << testing::PrintToString(events);
    // Stops the loop should a failure fire on every run.
    ASSERT_LT(n, 100);
  }
}

}  // namespace
}  // namespace vesk::test
