#include "common/image_format/data_block.hpp"

#include "common/image_format/image_records.hpp"
#include "common/image_format/record_io.hpp"

namespace server {

bool data_block::write(std::ostream& out) {
  try {
    record_writer w(out);
    w.u64(offset);
    w.u64(length);
    w.counted_bytes(data);
    w.u32(magic);
    return true;
  } catch (...) {
    log_record_failure(L"data_block", std::current_exception());
    return false;
  }
}

bool data_block::read(std::istream& in) {
  bool ok = false;
  try {
    record_reader r(in);
    offset = r.u64();
    length = r.u64();
    std::uint32_t n = r.u32();
    if (n != 0) r.bytes(n, data);
    magic = r.u32();
    ok = true;
  } catch (...) {
    log_record_failure(L"data_block", std::current_exception());
  }
  in.clear();
  in.seekg(0, std::ios::beg);
  return ok && magic == data_block_tag;
}

}  // namespace server
