// What an authorised TLS connection of a listener holds while it is idle:
// the large read-ahead buffer is taken for a message and given back once it
// has been read out. The TLS library's allocations are counted through its
// own memory hooks, put in place before its first allocation (this program
// holds this one test for that reason). Only the listener's threads are
// counted: the test's own thread is the client, whose session's buffers
// are not the listener's.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "common/connections/service_op.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/processors/server_processors.hpp"
#include "common_service.h"
#include "loopback_listener.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

using namespace cloud::quill;

// Live allocations of the TLS library of at least `large` bytes.
constexpr std::size_t large = 128 * 1024;
std::mutex hooks_lock;
std::map<void*, std::size_t>& live() {
  static auto* m = new std::map<void*, std::size_t>;
  return *m;
}
std::size_t large_taken = 0;
const std::thread::id client_thread = std::this_thread::get_id();

void note(void* p, std::size_t n) {
  if (!p || n < large || std::this_thread::get_id() == client_thread) return;
  std::lock_guard g(hooks_lock);
  live()[p] = n;
  ++large_taken;
}
void forget(void* p) {
  if (!p) return;
  std::lock_guard g(hooks_lock);
  live().erase(p);
}
void* counted_malloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  note(p, n);
  return p;
}
void* counted_realloc(void* old, std::size_t n, const char*, int) {
  forget(old);
  void* p = std::realloc(old, n);
  note(p, n);
  return p;
}
void counted_free(void* p, const char*, int) {
  forget(p);
  std::free(p);
}
const bool hooks_in_place = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

std::size_t large_live() {
  std::lock_guard g(hooks_lock);
  return live().size();
}
std::size_t large_taken_so_far() {
  std::lock_guard g(hooks_lock);
  return large_taken;
}

class write_handler : public server_serviceNull, public image_operation_serviceNull {
 public:
  int32_t write(const std::string&, const int64_t, const std::string& buffer) override {
    return static_cast<int32_t>(buffer.size());
  }
};

}  // namespace

TEST(listener_tls_buffers, an_idle_authorised_connection_holds_no_read_ahead_buffer) {
  ASSERT_TRUE(hooks_in_place) << "the TLS library allocated before its hooks were set";
  velmor_test::temp_dir server_keys("srv"), client_keys("cli");
  const velmor_test::tls_key_pair pair{velmor_test::key_pair_options{}};
  pair.write(server_keys.path());
  pair.write(client_keys.path());
  auto handler = std::make_shared<write_handler>();
  auto processors = make_server_processors(handler);
  velmor_test::loopback_listener l(processors.local,
                                   make_listener_ssl_factory(platform::utf8_to_wide(server_keys.path().string())));
  thrift_connect<image_operation_serviceClient> image(l.port(), "127.0.0.1");
  ASSERT_TRUE(image.open(platform::utf8_to_wide(client_keys.path().string()), image_operation_service_name, true));
  image.set_send_limit(1 << 20);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t taken_before = large_taken_so_far();
    int32_t written = 0;
    ASSERT_TRUE(image.invoke([&] { written = image.client()->write("i", 0, std::string(600000, 'r')); }));
    EXPECT_EQ(written, 600000);
    // The message was read ahead through the large buffer...
    EXPECT_GT(large_taken_so_far(), taken_before);
    // ...which goes once the listener waits for the next message.
    for (int i = 0; i < 2000 && large_live() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(large_live(), 0u) << "the idle connection keeps its read-ahead buffer";
  }
}
