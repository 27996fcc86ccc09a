/*
 * Turns the STUN and TURN configurations of a peer connection into a cricket::PortAllocator. Each
 * wrapped server record is copied in order, and every allocator the factory makes gets the same
 * extra local addresses and only-listed flag, fixed when the factory was created.
 */
#include "kit/port_allocator.h"

namespace webrtc {
namespace {

class DefaultPortAllocatorFactory : public PortAllocatorFactoryInterface {
 public:
  DefaultPortAllocatorFactory(std::vector<std::string> extra, bool onlyListed)
      : extra_(std::move(extra)), onlyListed_(onlyListed) {}

  cricket::PortAllocator CreatePortAllocator(const std::vector<StunConfiguration>& stun,
                                             const std::vector<TurnConfiguration>& turn) override {
    cricket::PortAllocator allocator;
    for (auto& s : stun) allocator.stun_servers.push_back(s.server);
    for (auto& t : turn) allocator.turn_servers.push_back(t.server);
    allocator.local_addresses = extra_;
    allocator.only_listed_addresses = onlyListed_;
    return allocator;
  }

 private:
  std::vector<std::string> extra_;
  bool onlyListed_;
};

}  // namespace

talk_base::scoped_refptr<PortAllocatorFactoryInterface> CreateDefaultPortAllocatorFactory(
    std::vector<std::string> extraLocalAddresses, bool onlyListed) {
  // The new object's count starts at zero, and the returned scoped_refptr takes its first
  // reference.
  return new talk_base::RefCountedObject<DefaultPortAllocatorFactory>(std::move(extraLocalAddresses), onlyListed);
}

}  // namespace webrtc
