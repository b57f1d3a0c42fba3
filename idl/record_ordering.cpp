// The less-than of every record that the interface definition keeps in a set
// (the generated code declares these operators and leaves them to us).
//
// Each ordering first compares the key by which its sets are ordered on the
// wire (sizes ascending; identifiers, names and addresses descending, texts
// compared whole, byte by byte as unsigned values). Connections, images and
// services are one per id or name: their key alone orders them, and a set
// keeps the first record of a key. Other records that tie on their key
// (partitions, disks, volumes, adapters that share it) are then ordered by
// their complete binary form, so a set drops such a record only when it is
// identical to one already held; every ordering stays a strict weak ordering.
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/transport_configuration.hpp"
#include "quill_types.h"

namespace cloud::quill {
namespace {

std::string wire_form(const apache::thrift::TBase& record) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(transport_configuration());
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

bool wire_less(const apache::thrift::TBase& a, const apache::thrift::TBase& b) {
  return wire_form(a) < wire_form(b);
}

// -1, 0 or 1 as a compares to b, texts compared whole.
int compare(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int compare(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Partitions of one disk by offset; partitions of different disks by `uri`,
// greatest first.
bool partition_info::operator<(const partition_info& rhs) const {
  if (this == &rhs) return false;
  if (int c = compare(uri, rhs.uri)) return c > 0;
  if (int c = compare(offset, rhs.offset)) return c < 0;
  return wire_less(*this, rhs);
}

// Smallest disk first; disks of one size by `uri`, greatest first.
bool disk_info::operator<(const disk_info& rhs) const {
  if (this == &rhs) return false;
  if (int c = compare(size, rhs.size)) return c < 0;
  if (int c = compare(uri, rhs.uri)) return c > 0;
  return wire_less(*this, rhs);
}

// Smallest volume first; volumes of one size by `object_id`, greatest first.
bool volume_info::operator<(const volume_info& rhs) const {
  if (this == &rhs) return false;
  if (int c = compare(size, rhs.size)) return c < 0;
  if (int c = compare(object_id, rhs.object_id)) return c > 0;
  return wire_less(*this, rhs);
}

// Adapters with fewer addresses first; adapters with as many addresses by
// their first address, greatest first.
bool network_info::operator<(const network_info& rhs) const {
  if (this == &rhs) return false;
  if (int c = compare(addresses.size(), rhs.addresses.size())) return c < 0;
  if (!addresses.empty()) {
    if (int c = compare(addresses.front().address, rhs.addresses.front().address)) return c > 0;
  }
  return wire_less(*this, rhs);
}

// Hosts by `uuid`, greatest first.
bool virtual_host::operator<(const virtual_host& rhs) const {
  if (this == &rhs) return false;
  if (int c = compare(uuid, rhs.uuid)) return c > 0;
  return wire_less(*this, rhs);
}

// Connections by `id`, greatest first; one per id.
bool connection::operator<(const connection& rhs) const {
  return compare(id, rhs.id) > 0;
}

// Images by `name`, greatest first; one per name.
bool image_file_info::operator<(const image_file_info& rhs) const {
  return compare(name, rhs.name) > 0;
}

// Services by `id`, greatest first; one per id.
bool service_info::operator<(const service_info& rhs) const {
  return compare(id, rhs.id) > 0;
}

}  // namespace cloud::quill
