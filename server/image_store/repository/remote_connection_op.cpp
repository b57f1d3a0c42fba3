/*
 * Carries each repository call to another machine by borrowing a pooled connection, translating
 * the path with name_of and passing the connection's answer back. The pool is filled in the
 * constructor and keeps its size afterwards, so the index held by a lease stays valid. mutex_
 * guards the availability flags and pending limits, while the transfers themselves run outside it.
 * Image and stream writes go through write_loop, whose buffer_full_ flag is shared by the threads
 * using the object.
 */
#include "server/image_store/repository/remote_connection_op.hpp"

#include "common/webdav/webdav.hpp"
#include "platform/clock.hpp"
#include "server/image_store/repository/thrift_connection_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace {

constexpr std::uint64_t buffer_pause_ms = 5000;
constexpr std::uint64_t pool_wait_ms = 10000;

template <class T>
constexpr const wchar_t* instance_name = L"remote_connection_op";
template <>
constexpr const wchar_t* instance_name<std::shared_ptr<common::webdav>> =
    L"remote_connection_op<shared_ptr<webdav>,webdav::lock_ex>";
template <>
constexpr const wchar_t* instance_name<std::shared_ptr<thrift_connection_op>> =
    L"remote_connection_op<shared_ptr<thrift_connection_op>,thrift_lock>";

// A trace scope under "<instance>::<operation>".
class traced {
 public:
  explicit traced(std::wstring name) : name_(std::move(name)), scope_(name_.c_str()) {}

 private:
  // Must stay declared before scope_: members are initialised in declaration order, and scope_ is
  // built from a pointer into this string.
  std::wstring name_;
  tessel::plain_trace_scope scope_;
};

}  // namespace

template <class T, class Lock>
remote_connection_op<T, Lock>::remote_connection_op(const cloud::quill::connection& settings, T prototype,
                                                    std::int32_t pool_size)
    : connection_op(settings), prototype_(std::move(prototype)) {
  const std::int32_t n = pool_size > 0 ? pool_size : 4;
  // A null prototype ends the loop at once and leaves the pool empty, so every lease is empty too.
  // With a size of 4 and one null clone the pool holds 3 entries.
  for (std::int32_t i = 0; prototype_ && i < n; ++i) {
    T c = prototype_->clone();
    if (!c) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"A pooled connection could not be opened (%d of %d).", i + 1,
                        n);
      continue;
    }
    entries_.push_back(entry{true, std::move(c), std::nullopt});
  }
}

// Blocks until an entry is free, however long that takes; only an empty pool returns at once. A
// thread holding a lease must not ask the same object for another: with a single entry it would
// wait for itself forever. The write_file overloads that use write_loop therefore borrow nothing
// themselves.
template <class T, class Lock>
remote_connection_op<T, Lock>::connect::connect(remote_connection_op& owner) : pool_(owner) {
  std::unique_lock lk(pool_.mutex_);
  if (pool_.entries_.empty()) return;
  for (;;) {
    for (std::size_t i = 0; i < pool_.entries_.size(); ++i) {
      if (pool_.entries_[i].available) {
        pool_.entries_[i].available = false;
        index_ = static_cast<int>(i);
        connection = pool_.entries_[i].connection;
        return;
      }
    }
    platform::current_clock().wait_for(lk, pool_.available_, pool_wait_ms, [&] {
      for (const auto& e : pool_.entries_)
        if (e.available) return true;
      return false;
    });
  }
}

template <class T, class Lock>
remote_connection_op<T, Lock>::connect::~connect() {
  {
    std::lock_guard lk(pool_.mutex_);
    if (index_ != -1) {
      auto& e = pool_.entries_[static_cast<std::size_t>(index_)];
      // Done before the entry becomes available, so the next borrower already works with the new
      // limit.
      if (e.pending_limit) e.connection->set_send_limit(*e.pending_limit);
      e.pending_limit.reset();
      e.available = true;
    }
  }
  pool_.available_.notify_one();
  connection.reset();
}

template <class T, class Lock>
std::string remote_connection_op<T, Lock>::name_of(const std::wstring& path) {
  // Example: a\b.x becomes a/b.x for WebDAV and stays a\b.x for the intake.
  std::string name = tessel::to_utf8(path);
  // A WebDAV path is a URL path.
  if constexpr (std::is_same_v<T, std::shared_ptr<common::webdav>>)
    for (char& c : name)
      if (c == '\\') c = '/';
  return name;
}

template <class T, class Lock>
std::wstring remote_connection_op<T, Lock>::class_name(const wchar_t* operation) const {
  return std::wstring(instance_name<T>) + operation;
}

template <class T, class Lock>
std::size_t remote_connection_op<T, Lock>::pool_size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::remove_files(const std::set<std::string>& names) {
  connect c(*this);
  return c && c.connection->remove_files(names);
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::remove_file(const std::wstring& path) {
  connect c(*this);
  return c && c.connection->remove_file(name_of(path));
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::remove_image(const std::wstring& name) {
  traced t(class_name(L"::remove_image"));
  if (name.empty()) return false;
  connect c(*this);
  return c && c.connection->remove_image(name_of(name));
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::exists(const std::wstring& path) {
  connect c(*this);
  return c && c.connection->exists(name_of(path));
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::read_file(const std::wstring& path, std::stringstream& out) {
  connect c(*this);
  return c && c.connection->read_file(name_of(path), out);
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::write_file(const std::wstring&, data_block&) {
  traced t(class_name(L"::write_file"));
  return false;
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::write_file(const std::wstring& path, std::istream& in) {
  traced t(class_name(L"::write_file"));
  std::stringstream data;
  // A failbit left by earlier reading would make seekg do nothing; after the rewind the whole
  // stream is sent, whatever its position was.
  in.clear();
  in.seekg(0);
  if (!in) return false;
  // Inserting an empty buffer would set failbit on data, so an empty input skips the copy and is
  // sent as empty content.
  if (in.peek() != std::char_traits<char>::eof()) data << in.rdbuf();
  in.clear();
  if (!data) return false;
  return write_loop(path, data);
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::write_file(const std::wstring& path, image_block& block) {
  traced t(class_name(L"::write_file"));
  std::stringstream data;
  if (!block.save(data)) return false;
  return write_loop(path, data);
}

// Makes one attempt outside write_loop: it does not wait for buffer space, and an out_of_space
// from the connection passes to the caller once the lease is returned.
template <class T, class Lock>
bool remote_connection_op<T, Lock>::write_file(const std::wstring& path, imagex_base& record) {
  traced t(class_name(L"::write_file"));
  std::stringstream data;
  if (!record.save(data)) return false;
  connect c(*this);
  return c && c.connection->write_file(name_of(path), data);
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::write_loop(const std::wstring& path, std::stringstream& data) {
  connect c(*this);
  if (!c) return false;
  const std::string name = name_of(path);
  for (;;) {
    int pauses = 0;
    while (buffer_full_.load()) {
      // A stop ends the waiting, but one write is still tried afterwards. The lease is kept
      // through the pauses.
      if (stop_requested() || c.connection->is_buffer_free(name)) break;
      platform::current_clock().sleep_ms(buffer_pause_ms);
      ++pauses;
    }
    // Example: the flag is set and two probes answer full, so the loop sleeps 2 x 5 seconds and
    // the third finds room; pauses is 2 and the flag stays set. The next write then probes first,
    // and if there is room at once, pauses is 0 and the flag is cleared.
    buffer_full_.store(pauses > 0);
    try {
      return c.connection->write_file(name, data);
    } catch (const cloud::quill::out_of_space&) {
      buffer_full_.store(true);
      if (stop_requested()) return false;
    }
  }
}

template <class T, class Lock>
std::shared_ptr<tessel::windows::lock_able_ex> remote_connection_op<T, Lock>::get_lock(const std::wstring& path,
                                                                                       const std::string& owner) {
  // The lock works over prototype_, so holding it takes no entry out of the pool.
  auto lock = std::make_shared<Lock>(path, prototype_, owner);
  tie_to_stop(*lock);
  return lock;
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::is_buffer_free() {
  traced t(class_name(L"::is_buffer_free"));
  connect c(*this);
  return c && c.connection->is_buffer_free(std::string());
}

template <class T, class Lock>
bool remote_connection_op<T, Lock>::is_buffer_free(const std::wstring& path) {
  traced t(class_name(L"::is_buffer_free"));
  connect c(*this);
  return c && c.connection->is_buffer_free(name_of(path));
}

template <class T, class Lock>
std::shared_ptr<connection_op> remote_connection_op<T, Lock>::clone() {
  std::size_t n = pool_size();
  connect c(*this);
  if (!c) return {};
  // The lease lasts until the new object has cloned its entries from this connection. n counts
  // opened entries: a pool that asked for 4 and got 3 passes on 3.
  return std::make_shared<remote_connection_op>(settings(), c.connection, static_cast<std::int32_t>(n));
}

// The mutex keeps an idle entry from being lent while its limit changes. For a lent entry the last
// value wins: 100 and then 200 before its return leaves 200.
template <class T, class Lock>
void remote_connection_op<T, Lock>::set_send_limit(std::uint32_t limit) {
  std::lock_guard lk(mutex_);
  for (auto& e : entries_) {
    if (e.available)
      e.connection->set_send_limit(limit);
    else
      e.pending_limit = limit;
  }
}

// The member definitions live in this file, so another pair of T and Lock needs its own
// instantiation here to link.
template class remote_connection_op<std::shared_ptr<common::webdav>, common::webdav::lock_ex>;
template class remote_connection_op<std::shared_ptr<thrift_connection_op>, thrift_lock>;

}  // namespace server
