// Guard rails of a TCP listener: the allow-list's networks, admission and the idle watch.
#include "server/guard.hpp"

#include <sys/socket.h>

#include <charconv>

#include "runtime/runtime.hpp"

namespace tessaly::engine {

namespace {

// Turns an IPv4-mapped IPv6 address into the IPv4 address it carries; every other address comes
// back unchanged.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// Compares the leading `prefix` bits one byte at a time: whole bytes under 0xFF, the last partial
// byte under its top bits. For prefix 12, byte 0 is compared whole, byte 1 under 0xF0, and then
// the loop stops. Prefix 0 matches any pair.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned prefix) {
  // `prefix` drops by 8 per byte and is clamped at 0, so the loop ends right after the partial
  // byte.
  for (std::size_t i = 0; i < N && prefix > 0; ++i, prefix = prefix >= 8 ? prefix - 8 : 0) {
    const unsigned mask = prefix >= 8 ? 0xFFu : (0xFFu << (8 - prefix)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

template <std::size_t N>
bool host_bits_clear(const std::array<unsigned char, N>& bytes, unsigned prefix) {
  std::array<unsigned char, N> zero{};
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit >= prefix)
      zero[i] = 0;
    else if (prefix - bit >= 8)
      zero[i] = bytes[i];
    else
      zero[i] = bytes[i] & ((0xFFu << (8 - (prefix - bit))) & 0xFFu);
  }
  return zero == bytes;
}

}  // namespace

// The address is the text before the first slash. Without a slash the prefix is the full length
// (32 or 128), which is a single host.
std::expected<Network, std::string> Network::parse(std::string_view text) {
  const std::string quoted = "'" + std::string(text) + "'";
  const auto slash = text.find('/');
  std::error_code error;
  auto address = asio::ip::make_address(std::string(text.substr(0, slash)), error);
  if (error) return std::unexpected(quoted + " is not an IPv4 or IPv6 address or network");
  const unsigned longest = address.is_v4() ? 32 : 128;
  unsigned prefix = longest;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto* end = digits.data() + digits.size();
    auto [stop, failed] = std::from_chars(digits.data(), end, prefix);
    if (digits.empty() || failed != std::errc{} || stop != end || prefix > longest)
      return std::unexpected(quoted + " has a prefix length that is not 0 to " +
                             std::to_string(longest));
  }
  const bool clear = address.is_v4() ? host_bits_clear(address.to_v4().to_bytes(), prefix)
                                     : host_bits_clear(address.to_v6().to_bytes(), prefix);
  if (!clear) return std::unexpected(quoted + " has host bits set below its prefix");
  // Clients are compared unmapped (see `contains`), so an IPv4-mapped network is kept as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= 96)
    return Network(unmapped(address), prefix - 96);
  return Network(address, prefix);
}

// After unmapping, an address of the other family never matches. An IPv4 network therefore also
// matches IPv4 clients that arrive mapped on a dual-stack listener.
bool Network::contains(const asio::ip::address& candidate) const {
  const auto address = unmapped(candidate);
  if (address.is_v4() != base_.is_v4()) return false;
  if (address.is_v4())
    return same_prefix(address.to_v4().to_bytes(), base_.to_v4().to_bytes(), prefix_);
  // A scope (the interface of a link-local address) does not take part.
  return same_prefix(address.to_v6().to_bytes(), base_.to_v6().to_bytes(), prefix_);
}

// ------------------------------------------------------------------------------------------

void Guard::set(GuardRails rails) {
  // The rails are built outside the lock, so the lock covers only the pointer swap. An admit still
  // holding the old pointer keeps the old rails alive.
  auto fresh = std::make_shared<const GuardRails>(std::move(rails));
  std::lock_guard lock(mutex_);
  rails_ = std::move(fresh);
}

// Each counter is loaded on its own, so the four values are not taken at one instant.
GuardCounts Guard::counts() const {
  return {open_.load(), refused_limit_.load(), refused_address_.load(), closed_idle_.load()};
}

// On failure, compare_exchange_weak reloads `open` and the limit is checked again. Two admits
// racing for the last place cannot both take it. A max of 0 takes a place unconditionally.
bool Guard::take_place(std::size_t max) {
  auto open = open_.load();
  do {
    if (max != 0 && open >= max) return false;
  } while (!open_.compare_exchange_weak(open, open + 1));
  return true;
}

// The address is checked before a place is taken, so a refused address never holds one. If the
// peer's endpoint cannot be read, `allowed` stays false and the refusal counts as an address
// refusal.
std::optional<GuardedConnection> Guard::admit(asio::ip::tcp::socket socket) {
  std::shared_ptr<const GuardRails> rails;
  {
    std::lock_guard lock(mutex_);
    rails = rails_;
  }
  if (!rails->allowed.empty()) {
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    bool allowed = false;
    if (!error)
      for (const auto& network : rails->allowed)
        if (network.contains(peer.address())) {
          allowed = true;
          break;
        }
    if (!allowed) {
      ++refused_address_;
      socket.close(error);
      return std::nullopt;
    }
  }
  if (!take_place(rails->max_connections)) {
    ++refused_limit_;
    std::error_code ignored;
    socket.close(ignored);
    return std::nullopt;
  }
  // The descriptor is read before the socket moves into the connection, for the idle watch's
  // shutdown. GuardHold's destructor gives back the place taken above.
  const int fd = socket.native_handle();
  return GuardedConnection(net::TcpConnection(std::move(socket)),
                           GuardHold(shared_from_this(), fd, rails->idle_timeout));
}

// ------------------------------------------------------------------------------------------

IdleWatch::IdleWatch(std::shared_ptr<Guard> guard, int socket, std::chrono::milliseconds timeout)
    : guard_(std::move(guard)),
      timeout_(timeout),
      since_(now_ticks()),
      timer_(engine::runtime()),
      socket_(socket) {}

void IdleWatch::start(const std::shared_ptr<IdleWatch>& self) {
  std::lock_guard lock(mutex_);
  arm(self, std::chrono::steady_clock::now() + timeout_);
}

// Called with `mutex_` held.
void IdleWatch::arm(std::shared_ptr<IdleWatch> self, std::chrono::steady_clock::time_point at) {
  timer_.expires_at(at);
  // The handler holds `self`, so the watch outlives its hold until the wait completes. A cancelled
  // wait drops `self` without calling `fired`.
  timer_.async_wait([self = std::move(self)](const std::error_code& error) mutable {
    if (!error) self->fired(std::move(self));
  });
}

void IdleWatch::fired(std::shared_ptr<IdleWatch> self) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(mutex_);
  if (ended_) return;
  const auto since = since_.load(std::memory_order_relaxed);
  const auto now = Clock::now();
  // While a request is being served, the timer is re-armed for a full time-out each time it fires.
  if (since == kServing) {
    arm(std::move(self), now + timeout_);
    return;
  }
  // `since` holds steady_clock ticks. With a 30 s time-out and waiting set 20 s before the fire,
  // the deadline lies 10 s ahead, and the timer is re-armed for it.
  const auto deadline = Clock::time_point(Clock::duration(since)) + timeout_;
  if (now < deadline) {
    arm(std::move(self), deadline);
    return;
  }
  // The session owns the socket and may be using it on another thread; a shutdown is safe
  // beside that, and its pending read ends as at the peer's close (which the peer sees too).
  ++guard_->closed_idle_;
  ::shutdown(socket_, SHUT_RDWR);
  ended_ = true;
}

// The cancel is made under the mutex. A handler already queued with success still finds `ended_`
// set and returns.
void IdleWatch::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  timer_.cancel();
}

// ------------------------------------------------------------------------------------------

GuardHold::GuardHold(std::shared_ptr<Guard> guard, int socket,
                     std::chrono::milliseconds idle_timeout)
    : guard_(std::move(guard)) {
  // With no watch, Guarded::receive takes the unwatched path.
  if (idle_timeout.count() <= 0) return;
  watch_ = std::make_shared<IdleWatch>(guard_, socket, idle_timeout);
  watch_->start(watch_);
}

// A moved-from or default-made hold has no guard, so it frees no place.
GuardHold::~GuardHold() {
  if (watch_) watch_->end();
  if (guard_) --guard_->open_;
}

}  // namespace tessaly::engine
