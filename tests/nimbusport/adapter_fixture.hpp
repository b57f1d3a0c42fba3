// The miniport loaded over the Storport stand-in, with helpers that send
// control records (packed here from the record tables, not through the
// driver's own code) and SCSI requests.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbusport/miniport.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/storport/storport.hpp"

namespace nimbusport_test {

namespace ks = platform::kernel;
namespace sp = platform::storport;
using bytes = std::vector<std::uint8_t>;

inline const std::wstring service_key = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nimbusport";

inline void put16(bytes& b, std::size_t off, std::uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
inline void put32(bytes& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
inline void put64(bytes& b, std::size_t off, std::uint64_t v) { std::memcpy(b.data() + off, &v, 8); }
inline std::uint16_t get16(const bytes& b, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}
inline std::uint32_t get32(const bytes& b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline std::uint64_t get64(const bytes& b, std::size_t off) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

// A LUN request: code, then the name as UTF-16LE in 80 bytes.
inline bytes lun_request(std::uint32_t code, const std::u16string& name, std::size_t size = 104) {
  bytes b(size, 0);
  put32(b, 0, code);
  for (std::size_t i = 0; i < name.size() && i < 40; ++i) put16(b, 4 + 2 * i, name[i]);
  return b;
}

struct reply {
  ks::NTSTATUS status;
  bytes data;  // the buffer after the call, cut to the output length given back
  std::uint64_t information;
};

struct served_lun {
  ks::NTSTATUS status = 0;
  std::uint16_t path = 0, target = 0, lun = 0;
  std::uint32_t max_transfer = 0;
  std::uint64_t handle = 0;
  ks::event_object* event = nullptr;  // the caller's own reference
};

class adapter_fixture : public ::testing::Test {
 public:
  void load() {
    ASSERT_EQ(nimbusport::driver_entry(&driver_, service_key), ks::STATUS_SUCCESS);
    adapter_ = std::make_unique<sp::adapter>(&driver_);
  }
  void unload() {
    adapter_.reset();
    ks::wait_work_idle();
    nimbusport::driver_unload();
    for (auto* e : events_) e->dereference();
    events_.clear();
    // Nothing the driver allocated outlives it.
    EXPECT_EQ(ks::pool_outstanding(nimbusport::pool_tag), 0);
    EXPECT_EQ(ks::work_items_outstanding(), 0);
  }

 protected:
  void SetUp() override { load(); }
  void TearDown() override { unload(); }

  nimbusport::nimbusport_adapter* ext() { return static_cast<nimbusport::nimbusport_adapter*>(adapter_->extension()); }

  // One control request; `buffer` is the input, the buffer is the larger of
  // both lengths.
  reply control(bytes in, std::uint32_t out_length = 0, std::uint64_t requestor = 1,
                std::uint32_t ioctl = nimbusport::IOCTL_MINIPORT_PROCESS_SERVICE_IRP) {
    std::uint32_t in_length = std::uint32_t(in.size());
    bytes buffer(std::max<std::size_t>(in.size(), out_length), 0);
    std::memcpy(buffer.data(), in.data(), in.size());
    sp::service_irp irp;
    irp.io_control_code = ioctl;
    irp.system_buffer = buffer.data();
    irp.input_length = in_length;
    irp.output_length = out_length;
    irp.handles = &handles_;
    irp.requestor = requestor;
    adapter_->service_request(&irp);
    return {irp.status, buffer, irp.information};
  }

  served_lun create_served(const std::u16string& name, std::uint32_t size_mib = 1024, std::uint8_t mode = 0,
                           std::uint64_t requestor = 1) {
    served_lun s;
    s.event = new ks::event_object();
    s.event->reference();
    events_.push_back(s.event);
    std::uint64_t h = handles_.insert(s.event);
    bytes b = lun_request(nimbusport::NIMBUSPORT_CTL_CREATE_SERVED_LUN, name);
    put32(b, 84, size_mib);
    put64(b, 88, h);
    b[96] = mode;
    reply r = control(b, 24, requestor);
    s.status = r.status;
    if (r.status == ks::STATUS_SUCCESS) {
      s.path = get16(r.data, 0);
      s.target = get16(r.data, 2);
      s.lun = get16(r.data, 4);
      s.max_transfer = get32(r.data, 8);
      s.handle = get64(r.data, 16);
    }
    return s;
  }

  ks::NTSTATUS remove(const std::u16string& name) {
    return control(lun_request(nimbusport::NIMBUSPORT_CTL_REMOVE_LUN, name)).status;
  }

  // LIST_LUNS: entries (name, target, lun, size, mode, handle).
  struct entry {
    std::u16string name;
    std::uint16_t present, path, target, lun;
    std::uint32_t size_mib;
    std::uint8_t mode;
    std::uint64_t handle;
  };
  std::vector<entry> list(ks::NTSTATUS* status = nullptr, std::uint32_t out = 8 + 104 * 64) {
    bytes in(4);
    put32(in, 0, nimbusport::NIMBUSPORT_CTL_LIST_LUNS);
    reply r = control(in, out);
    if (status) *status = r.status;
    std::vector<entry> v;
    std::uint32_t count = get32(r.data, 0);
    EXPECT_EQ(r.information, 8 + 104ull * count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t at = 8 + 104 * i;
      entry e;
      for (int k = 0; k < 40; ++k) {
        char16_t c = get16(r.data, at + 2 * k);
        if (!c) break;
        e.name.push_back(c);
      }
      e.present = get16(r.data, at + 80);
      e.path = get16(r.data, at + 82);
      e.target = get16(r.data, at + 84);
      e.lun = get16(r.data, at + 86);
      e.size_mib = get32(r.data, at + 88);
      e.mode = r.data[at + 92];
      e.handle = get64(r.data, at + 96);
      v.push_back(e);
    }
    return v;
  }

  // A SCSI request that completes at once (or is waited for).
  struct scsi_result {
    std::uint8_t status;
    std::uint32_t length;
    bytes data;
  };
  scsi_result scsi(std::uint8_t target, std::uint8_t lun, const bytes& cdb, std::uint32_t length,
                   const bytes& out_data = {}) {
    auto srb = std::make_shared<sp::SRB>();
    bytes data(length, 0xCC);
    if (!out_data.empty()) std::memcpy(data.data(), out_data.data(), std::min(out_data.size(), data.size()));
    srb->target_id = target;
    srb->lun = lun;
    srb->cdb_length = std::uint8_t(cdb.size());
    std::memcpy(srb->cdb, cdb.data(), cdb.size());
    srb->data_buffer = length ? data.data() : nullptr;
    srb->data_transfer_length = length;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    srb->on_complete = [&](sp::SRB*) {
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    };
    adapter_->start_io(srb.get());
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
    return {srb->srb_status, srb->data_transfer_length, data};
  }

  // A read or write SRB left to complete later.
  struct async_io {
    sp::SRB srb;
    bytes data;
    std::mutex m;
    std::condition_variable cv;
    int completions = 0;
    bool wait_done(int ms = 5000) {
      std::unique_lock lk(m);
      return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return completions > 0; });
    }
  };
  std::unique_ptr<async_io> start_rw(std::uint8_t target, std::uint8_t lun, bool write, std::uint64_t block,
                                     std::uint32_t length, std::uint8_t fill = 0) {
    auto io = std::make_unique<async_io>();
    io->data.assign(length, fill);
    io->srb.target_id = target;
    io->srb.lun = lun;
    io->srb.cdb_length = 16;
    io->srb.cdb[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; ++i) io->srb.cdb[2 + i] = std::uint8_t(block >> (8 * (7 - i)));
    io->srb.data_buffer = io->data.data();
    io->srb.data_transfer_length = length;
    auto* raw = io.get();
    io->srb.on_complete = [raw](sp::SRB*) {
      std::lock_guard lk(raw->m);
      ++raw->completions;
      raw->cv.notify_all();
    };
    adapter_->start_io(&io->srb);
    return io;
  }

  // GET_REQUEST / COMPLETE_AND_GET_REQUEST with an exchange buffer.
  reply exchange(std::uint64_t handle, std::uint32_t complete_number = 0, std::uint32_t status = 0,
                 const bytes& read_data = {}, bool completing = false, std::uint32_t buffer_size = 28 + (4u << 20),
                 std::uint64_t requestor = 1) {
    bytes in(std::max<std::size_t>(32, 28 + read_data.size()), 0);
    put32(in, 0, completing ? nimbusport::NIMBUSPORT_CTL_COMPLETE_AND_GET_REQUEST
                            : nimbusport::NIMBUSPORT_CTL_GET_REQUEST);
    put64(in, 8, handle);
    put32(in, 16, complete_number);
    put32(in, 20, status);
    if (!read_data.empty()) std::memcpy(in.data() + 28, read_data.data(), read_data.size());
    if (in.size() < buffer_size) in.resize(buffer_size, 0);
    return control(in, buffer_size, requestor);
  }

  std::vector<int> rescan() { return adapter_->rescan(); }

  sp::driver_object driver_;
  std::unique_ptr<sp::adapter> adapter_;
  ks::handle_table handles_;
  std::vector<ks::event_object*> events_;
};

inline bytes cdb(std::initializer_list<int> v) {
  bytes b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}

}  // namespace nimbusport_test
