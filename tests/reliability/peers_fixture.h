// PeersTest is the fixture of the suites that run a session against the
// hostile peers: it holds the agent, the trap-sink daemon and the session,
// and checks at the end, once all three are gone, that the descriptors and
// the allocated blocks are back where they were before the test.

#ifndef VESK_TESTS_RELIABILITY_PEERS_FIXTURE_H
#define VESK_TESTS_RELIABILITY_PEERS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "internal/seam_control.h"
#include "reliability/hostile_peers.h"
#include "reliability/session_env.h"
#include "support/proc_stats.h"

namespace vesk::test {

class PeersTest : public testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = OpenDescriptorCount();
    live_before_ = seam::live();
  }
  // A fixture that holds more peers of its own releases them first.
  void TearDown() override {
    session_.reset();
    sink_.reset();
    agent_.reset();
    EXPECT_EQ(OpenDescriptorCount(), fds_before_) << "descriptors left open";
    EXPECT_EQ(seam::live(), live_before_) << "blocks left allocated";
  }

  // MakePeers starts an agent playing script and a daemon playing traps,
  // and configures (but does not open) a session to both.
  void MakePeers(HostileAgent::Script script, HostileTrapSink::Script traps = Idle) {
    agent_ = std::make_unique<HostileAgent>(std::move(script));
    sink_ = std::make_unique<HostileTrapSink>(std::move(traps));
    session_ = std::make_unique<Session>(agent_->port(), sink_->path());
  }

  // MakeDefaultPeers is MakePeers(Once) for a session opened with the
  // defaults: the daemon listens at the default trap channel and the
  // platform configuration names the agent's port.
  void MakeDefaultPeers() {
    agent_ = std::make_unique<HostileAgent>(Once);
    sink_ = std::make_unique<HostileTrapSink>(Idle, DefaultTrapPath());
    WritePlatformConf(agent_->port());
    session_ = std::make_unique<Session>(agent_->port(), sink_->path());
  }

  std::unique_ptr<HostileAgent> agent_;
  std::unique_ptr<HostileTrapSink> sink_;
  std::unique_ptr<Session> session_;
  long fds_before_ = 0;
  long live_before_ = 0;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_RELIABILITY_PEERS_FIXTURE_H
