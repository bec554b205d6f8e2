// Every allocation of the platform stand-in, failed in turn and then from
// that one on: the configuration readers with their arrays growing, the
// MIB description with each of its arrays, the identifiers made
// from text, the calls that allocate nothing, and the mapping of a door
// call's reply.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/alloc.h"
#include "mib_control.h"
#include "orv.h"
#include "orv_door.h"
#include "platform_dir.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "support/syscall_fault.h"

namespace vesk::test {
namespace {

Events NoMemory(const std::string &module, const std::string &caller) {
  return {{3, module, caller + ": malloc: " + kNoMemory + "\n"}};
}

// ExpectNoMemory checks errno after a failed call: the seam's ENOMEM.
template <class T>
T ExpectNoMemory(T result) {
  if (IsFailureResult(result)) {
    EXPECT_EQ(errno, ENOMEM);
  }
  return result;
}

struct Conf : testing::Test {
  PlatformDir dir;
  std::string conf(const std::string &text) { return dir.write("platform.conf", text); }
};

// The file's buffer, then the array of 64 records, then its growth to 128:
// the old array goes when the new one cannot be had. A skipped line before
// the records shows that each step's events are the warnings so far and
// the failure.
TEST_F(Conf, RecordArraysGrowingOrNot) {
  struct Kind {
    const char *caller;
    void *(*get)(int *);
    const char *keyword;
    std::size_t size;
  } const kinds[] = {
      {"get_domain_config", get_domain_config, "domain", ORV_DOMAIN_RECORD_SIZE},
      {"get_cb_config", get_cb_config, "control-board", ORV_CB_RECORD_SIZE},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.caller);
    std::string text = "bogus line\n";
    for (int i = 0; i < 65; ++i) text += std::string(k.keyword) + " h" + std::to_string(i) + " t\n";
    const std::string path = conf(text);
    const Events no_memory = NoMemory("orv_conf", k.caller);
    Events warned = {{4, "orv_conf", std::string(k.caller) + ": " + path + ":1: unknown keyword\n"}};
    warned.push_back(no_memory[0]);
    int count = -1;
    ForEachAllocationFailure(
        [&] {
          count = -1;
          return ExpectNoMemory(k.get(&count));
        },
        [&](void *records) {
          EXPECT_EQ(count, 65);
          EXPECT_STREQ(static_cast<const char *>(records) + 64 * k.size, "h64");
          vesk::release_c(records);
        },
        {no_memory, warned, warned});
    EXPECT_EQ(TakeEvents(), Events{warned[0]});
  }
}

TEST_F(Conf, AgentPort) {
  conf("agent-port * 1161\n");
  ForEachAllocationFailure([] { return ExpectNoMemory(get_platform_port(ORV_PORT_AGENT, "a")); },
                           [](int port) { EXPECT_EQ(port, 1161); },
                           {NoMemory("orv_conf", "get_platform_port")});
}

// A description is read into arrays sized once for each run of lines the
// reader's buffer holds (the entries, their lines and hashes, the names, the
// arcs), then copied into the one block of the table. A file of one run
// takes the buffer, the four arrays and the block; this one of three runs
// (longer than the buffer's window) grows the four at its second run, and
// the entries with their lines and hashes at its third. Whatever fails, the
// previous table stays as it was.
struct Mib : testing::Test {
  PlatformDir dir;
  void SetUp() override {
    ASSERT_EQ(NewMIBFromFile(dir.write("old.dat", "old 1.1 INTEGER read-only\n").c_str()), 0);
  }
  void TearDown() override { orv::mib::unload(); }
};

TEST_F(Mib, EveryArrayOfTheDescription) {
  struct Case {
    const char *what;
    int objects;
    std::size_t steps;
  } const cases[] = {
      {"one run", 70, 6},
      {"three runs", 6000, 12},  // 6000 lines of 26 to 31 bytes: 180 KiB
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (int i = 0; i < c.objects; ++i) {
      text += (i < 10 ? "o0" : "o") + std::to_string(i) + " 1." + std::to_string(i) +
              " INTEGER read-only\n";
    }
    const std::string path = dir.write("big.dat", text);
    const MibOidEntry *const old_table = mib_oid_table;
    const std::string last = "o" + std::to_string(c.objects - 1);
    ForEachAllocationFailure(
        [&] {
          const int rc = ExpectNoMemory(NewMIBFromFile(path.c_str()));
          if (rc != 0) {
            EXPECT_EQ(mib_oid_table, old_table);
            EXPECT_EQ(mib_oid_count, 1);
            EXPECT_EQ(GetMIBTableIndex("old"), 0);
            EXPECT_EQ(GetMIBTableIndex("o00"), -1);
          }
          return rc;
        },
        [&](int) {
          EXPECT_EQ(mib_oid_count, c.objects);
          EXPECT_EQ(GetMIBTableIndex(last.c_str()), c.objects - 1);
          EXPECT_EQ(GetMIBTableIndex("old"), -1);
          // Back to the old table for the next case.
          ASSERT_EQ(NewMIBFromFile(dir.file("old.dat").c_str()), 0);
        },
        std::vector<Events>(c.steps, NoMemory("orv_mib", "NewMIBFromFile")));
  }
}

TEST_F(Mib, IdentifiersFromText) {
  const Events record = {{3, "make_lib", "MakeOID, oid_ptr malloc: " + kNoMemory + "\n"}};
  const Events arcs = {{3, "make_lib", "MakeOID, oid_ptr->oid_ptr malloc: " + kNoMemory + "\n"}};
  struct Case {
    const char *text;
    std::vector<std::uint32_t> arcs;
  } const cases[] = {
      {"1.3.6.1.2.1.1.1.0", {1, 3, 6, 1, 2, 1, 1, 1, 0}},
      {"old", {1, 1}},
      {"old.4.2", {1, 1, 4, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ForEachAllocationFailure([&] { return ExpectNoMemory(MakeOIDFromDot(c.text)); },
                             [&](OID *oid) {
                               EXPECT_EQ(std::vector<std::uint32_t>(oid->oid_ptr,
                                                                    oid->oid_ptr + oid->length),
                                         c.arcs);
                               FreeOID(oid);
                             },
                             {record, arcs});
  }
}

// These work on the caller's memory and the loaded table only.
TEST_F(Mib, CallsThatAllocateNothing) {
  const std::uint32_t sids[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
  OID oid = {9, const_cast<std::uint32_t *>(sids)};
  char buffer[ORV_DOT_BUFFER_SIZE];
  struct Case {
    const char *what;
    std::function<int()> call;
  } const cases[] = {
      {"MakeDotFromOID", [&] { return MakeDotFromOID(&oid, buffer); }},
      {"GetMIBTableIndex", [] { return GetMIBTableIndex("old"); }},
      {"InitUtilFileNames", [] { return InitUtilFileNames(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ForEachAllocationFailure(c.call, [](int result) { EXPECT_EQ(result, 0); }, {});
  }
  EXPECT_STREQ(buffer, "1.3.6.1.2.1.1.1.0");
}

// The system calls of reading a file: a failed open or read is an error
// event naming the file (nothing left open, the previous table kept); a
// read cut short by a signal goes on, and one refused for want of data
// (which a regular file does not do) goes on waiting.
TEST_F(Mib, FailedSystemCallsOfTheReading) {
  using sysfault::Call;
  const std::string path = dir.write("new.dat", "new 1.2 INTEGER read-only\n");
  const struct Case {
    Call call;
    long nth;
    int err;
    std::string event;  // none: the load succeeds
  } cases[] = {
      {Call::open, 1, EACCES, "cannot open " + path + ": Permission denied"},
      {Call::read, 1, EIO, "cannot read " + path + ": Input/output error"},
      {Call::read, 2, EIO, "cannot read " + path + ": Input/output error"},
      {Call::read, 1, EINTR, ""},
      {Call::read, 1, EAGAIN, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(sysfault::name(c.call)) + " #" + std::to_string(c.nth));
    {
      sysfault::Watch watch;
      sysfault::fail_nth(c.call, c.nth, c.err);
      errno = 0;
      const int rc = NewMIBFromFile(path.c_str());
      EXPECT_TRUE(sysfault::fired());
      EXPECT_EQ(sysfault::open_descriptors(), 0);
      if (c.event.empty()) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(sysfault::calls(Call::fcntl), c.err == EAGAIN ? 1 : 0) << "O_NONBLOCK cleared";
        EXPECT_EQ(GetMIBTableIndex("new"), 0);
        EXPECT_EQ(TakeEvents(), Events{});
        continue;
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(TakeEvents(), (Events{{3, "orv_mib", "NewMIBFromFile: " + c.event + "\n"}}));
    EXPECT_EQ(GetMIBTableIndex("old"), 0);
  }
  // The platform configuration's reader shares the reading: one case.
  dir.write("platform.conf", "agent-port * 161\n");
  {
    sysfault::Watch watch;
    sysfault::fail_nth(Call::read, 1, EIO);
    EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "a"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sysfault::open_descriptors(), 0);
  }
  EXPECT_EQ(TakeEvents(), (Events{{3, "orv_conf", "get_platform_port: cannot read " +
                                                      dir.file("platform.conf") +
                                                      ": Input/output error\n"}}));
}

// A reply that does not fit the caller's buffer (or with none offered) is
// placed in a new mapping: when none can be had, the call fails with ENOMEM
// and leaves the argument block as it was. The door is a socket pair whose
// far end holds the reply before the call.
TEST(DoorCall, ReplyMappingFails) {
  using sysfault::Call;
  std::vector<char> reply(100);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i);
  char request[4] = {1, 2, 3, 4};
  char own[8] = {};
  for (char *offered : {own, static_cast<char *>(nullptr)}) {
    SCOPED_TRACE(offered != nullptr ? "a buffer too small" : "no buffer");
    int pair[2] = {-1, -1};
    orv_door_arg_t arg{};
    int rc = 0;
    int error = 0;
    const long uses = sysfault::ForEachSyscallFailure(
        Call::mmap, ENOMEM,
        [&] {
          ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
          ASSERT_EQ(send(pair[1], reply.data(), reply.size(), 0), 100);
          arg = {request, sizeof request, nullptr, 0, offered, sizeof own};
          TakeEvents();
        },
        [&] {
          rc = orv_door_call(pair[0], &arg);
          error = errno;
        },
        [&](const sysfault::Step *step) {
          EXPECT_EQ(TakeEvents(), Events{});
          char got[8] = {};
          EXPECT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 4);
          EXPECT_EQ(std::memcmp(got, request, 4), 0);
          if (step != nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, ENOMEM);
            EXPECT_EQ(arg.rbuf, offered);
            EXPECT_EQ(arg.rsize, sizeof own);
            EXPECT_EQ(sysfault::live_mappings(), 0);
          } else {
            ASSERT_EQ(rc, 0);
            EXPECT_NE(arg.rbuf, own);
            ASSERT_EQ(arg.rsize, 100u);
            EXPECT_EQ(std::vector<char>(arg.rbuf, arg.rbuf + 100), reply);
            EXPECT_EQ(sysfault::live_mappings(), 1);
            EXPECT_EQ(munmap(arg.rbuf, arg.rsize), 0);
          }
        },
        [&] {
          close(pair[0]);
          close(pair[1]);
        });
    EXPECT_EQ(uses, 1);
  }
}

}  // namespace
}  // namespace vesk::test
