#pragma once
// Two network namespaces of a test's own joined by a veth pair: "a" holds
// 192.0.2.1/24 and "b" 192.0.2.2/24 (a documentation range that exists only
// inside them), each with lo up. UDP in and out of "b" can be dropped with
// nftables (the kernel here has no netem): a share of the packets at random,
// or all of them. Both namespaces are deleted on destruction; ones left by a
// test process that died are deleted by the next Create.
//
// Threads: the test's thread only.
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace bm::test {

class FaultyLink {
 public:
  static constexpr const char* kAddressA = "192.0.2.1";
  static constexpr const char* kAddressB = "192.0.2.2";

  explicit FaultyLink(std::string folder) : folder_(std::move(folder)) {}
  ~FaultyLink() {
    for (const auto& name : {a_, b_})
      if (!name.empty()) Run({"ip", "netns", "del", name});
  }
  FaultyLink(const FaultyLink&) = delete;
  FaultyLink& operator=(const FaultyLink&) = delete;

  // False with the reason when the namespaces, the link or nftables cannot
  // be set up (not root, no iproute2 or nft).
  bool Create(std::string* why) {
    DeleteLeftovers();
    const std::string stem = std::string(kPrefix) + std::to_string(::getpid());
    if (!Run({"ip", "netns", "add", stem + "-a"})) {
      *why = "cannot create a network namespace (ip netns add failed: needs root and iproute2)";
      return false;
    }
    a_ = stem + "-a";
    if (!Run({"ip", "netns", "add", stem + "-b"})) {
      *why = "cannot create a second network namespace";
      return false;
    }
    b_ = stem + "-b";
    const bool linked =
        Run({"ip", "-n", a_, "link", "set", "lo", "up"}) && Run({"ip", "-n", b_, "link", "set", "lo", "up"}) &&
        Run({"ip", "-n", a_, "link", "add", "bmnf0", "type", "veth", "peer", "name", "bmnf1", "netns", b_}) &&
        Run({"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", "bmnf0"}) &&
        Run({"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", "bmnf1"}) &&
        Run({"ip", "-n", a_, "link", "set", "bmnf0", "up"}) && Run({"ip", "-n", b_, "link", "set", "bmnf1", "up"});
    if (!linked) {
      *why = "cannot join the namespaces with a veth pair";
      return false;
    }
    if (!DropUdp(0)) {
      *why = "cannot load nftables rules in a namespace (is nft installed?)";
      return false;
    }
    return true;
  }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Drops percent % of the UDP packets that leave or reach "b", at random
  // (100: all of them; 0: none, the rules are removed).
  bool DropUdp(int percent) {
    std::string rules = "table inet bmfaults\ndelete table inet bmfaults\n";
    if (percent > 0) {
      const std::string drop = percent >= 100 ? "meta l4proto udp drop"
                                              : "meta l4proto udp numgen random mod 100 < " +
                                                    std::to_string(percent) + " drop";
      rules += "table inet bmfaults {\n"
               "  chain in { type filter hook input priority 0; " + drop + "; }\n"
               "  chain out { type filter hook output priority 0; " + drop + "; }\n"
               "}\n";
    }
    const std::string path = folder_ + "/faults.nft";
    return WriteFile(path, rules) && Run({"ip", "netns", "exec", b_, "nft", "-f", path});
  }

 private:
  static constexpr const char* kPrefix = "bm-nf-";

  static bool Run(const std::vector<std::string>& argv) {
    ChildProcess p;
    if (!p.Start(argv)) return false;
    auto status = p.Wait(std::chrono::seconds(10));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // Namespaces "bm-nf-<pid>-x" of processes that no longer run.
  static void DeleteLeftovers() {
    for (const auto& name : FilesIn("/var/run/netns")) {
      if (name.rfind(kPrefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + std::string(kPrefix).size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) Run({"ip", "netns", "del", name});
    }
  }

  std::string folder_;
  std::string a_, b_;
};

}  // namespace bm::test
