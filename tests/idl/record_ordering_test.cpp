// The orderings of the records that live in sets: the order on the wire, and
// that a set keeps every distinct record.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quill_types.h"
#include "record_table.hpp"

namespace {

using namespace cloud::quill;
using idl_test::from_binary;
using idl_test::to_binary;

// Irreflexive, asymmetric and transitive, with equivalence transitive too,
// over every triple of the sample.
template <typename T>
void expect_strict_weak_ordering(const std::vector<T>& sample) {
  for (const auto& a : sample) {
    EXPECT_FALSE(a < a);
    for (const auto& b : sample) {
      if (a < b) {
        EXPECT_FALSE(b < a);
      }
      for (const auto& c : sample) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c);
        }
        bool ab = !(a < b) && !(b < a);
        bool bc = !(b < c) && !(c < b);
        if (ab && bc) {
          EXPECT_TRUE(!(a < c) && !(c < a));
        }
      }
    }
  }
}

connection make_connection(const std::string& id, const std::string& path = {}) {
  connection c;
  c.id = id;
  c.detail.local.path = path;
  return c;
}

TEST(RecordOrdering, ConnectionsByIdDescending) {
  std::set<connection> set;
  for (const char* id : {"b", "a", "c"}) set.insert(make_connection(id));
  std::string order;
  for (const auto& c : set) order += c.id;
  EXPECT_EQ(order, "cba");

  // One connection per id: a second record of an id is not taken in, the
  // first one stays.
  set.insert(make_connection("a"));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_FALSE(set.insert(make_connection("a", "D:\\images")).second);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.find(make_connection("a"))->detail.local.path, "");

  // Ids are compared whole, an embedded zero byte included.
  EXPECT_TRUE(make_connection(std::string("a\0b", 3)) < make_connection("a"));

  expect_strict_weak_ordering(std::vector<connection>{make_connection("a"), make_connection("a", "x"),
                                                      make_connection("b"), make_connection(""),
                                                      make_connection(std::string("a\0z", 3))});
}

TEST(RecordOrdering, ConnectionSetsTravelInTheirOrder) {
  create_image_info image;
  for (const char* id : {"b", "a", "c"}) image.connections.insert(make_connection(id));
  auto back = from_binary<create_image_info>(to_binary(image));
  std::vector<std::string> ids;
  for (const auto& c : back.connections) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(back, image);
}

partition_info make_partition(const std::string& uri, int64_t offset, int32_t number = -1) {
  partition_info p;
  p.uri = uri;
  p.offset = offset;
  p.partition_number = number;
  return p;
}

TEST(RecordOrdering, PartitionsByUriDescendingThenOffset) {
  std::set<partition_info> set{make_partition("", 2048), make_partition("", 1024), make_partition("b", 0),
                               make_partition("a", 0)};
  std::vector<std::string> order;
  for (const auto& p : set) order.push_back(p.uri + ":" + std::to_string(p.offset));
  EXPECT_EQ(order, (std::vector<std::string>{"b:0", "a:0", ":1024", ":2048"}));
  set.insert(make_partition("", 1024, 2));
  EXPECT_EQ(set.size(), 5u);
  expect_strict_weak_ordering(std::vector<partition_info>{make_partition("", 1), make_partition("", 1, 3),
                                                          make_partition("x", 0), make_partition("x", 5)});
}

disk_info make_disk(int64_t size, const std::string& uri, int number = -1) {
  disk_info d;
  d.size = size;
  d.uri = uri;
  d.detail.__set_p(physical_disk{});
  d.detail.p.number = number;
  return d;
}

TEST(RecordOrdering, DisksBySizeThenUriDescending) {
  std::set<disk_info> set{make_disk(20, "a"), make_disk(10, "a"), make_disk(10, "b")};
  std::vector<std::string> order;
  for (const auto& d : set) order.push_back(std::to_string(d.size) + d.uri);
  EXPECT_EQ(order, (std::vector<std::string>{"10b", "10a", "20a"}));
  // Two blank disks of one size and one identity text are still two disks.
  set.insert(make_disk(10, "a", 3));
  EXPECT_EQ(set.size(), 4u);
  expect_strict_weak_ordering(
      std::vector<disk_info>{make_disk(1, "a"), make_disk(1, "a", 2), make_disk(1, "b"), make_disk(0, "z")});
}

volume_info make_volume(int64_t size, const std::string& id, const std::string& path = {}) {
  volume_info v;
  v.size = size;
  v.object_id = id;
  v.path = path;
  return v;
}

TEST(RecordOrdering, VolumesBySizeThenObjectIdDescending) {
  std::set<volume_info> set{make_volume(5, "a"), make_volume(5, "b"), make_volume(1, "a")};
  std::vector<std::string> order;
  for (const auto& v : set) order.push_back(std::to_string(v.size) + v.object_id);
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "5b", "5a"}));
  // Volumes with equal size and an empty object id are kept apart by the rest.
  set.insert(make_volume(7, "", "\\\\?\\Volume{1}\\"));
  set.insert(make_volume(7, "", "\\\\?\\Volume{2}\\"));
  set.insert(make_volume(7, "", "\\\\?\\Volume{2}\\"));
  EXPECT_EQ(set.size(), 5u);
  // A set of volumes sent by a peer arrives whole.
  physical_machine_detail detail;
  detail.volumes = set;
  EXPECT_EQ(from_binary<physical_machine_detail>(to_binary(detail)).volumes.size(), 5u);
}

network_info make_network(const std::string& name, std::vector<std::string> addresses) {
  network_info n;
  n.adapter_name = name;
  for (auto& a : addresses) {
    ip_address ip;
    ip.address = a;
    n.addresses.push_back(ip);
  }
  return n;
}

TEST(RecordOrdering, NetworksByAddressCountThenFirstAddressDescending) {
  std::set<network_info> set{make_network("x", {"10.0.0.1", "10.0.0.2"}), make_network("y", {"10.0.0.1"}),
                             make_network("z", {"10.0.0.9"})};
  std::vector<std::string> order;
  for (const auto& n : set) order.push_back(n.adapter_name);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "y", "x"}));
  // Adapters without addresses, or sharing their first address, stay apart.
  set.insert(make_network("a", {}));
  set.insert(make_network("b", {}));
  set.insert(make_network("c", {"10.0.0.1"}));
  EXPECT_EQ(set.size(), 6u);
  expect_strict_weak_ordering(std::vector<network_info>{make_network("a", {}), make_network("b", {}),
                                                        make_network("c", {"1"}), make_network("d", {"1"}),
                                                        make_network("e", {"2", "1"})});
}

TEST(RecordOrdering, HostsServicesAndImagesByKeyDescending) {
  auto host = [](const std::string& uuid, const std::string& ref) {
    virtual_host h;
    h.uuid = uuid;
    h.name_ref = ref;
    return h;
  };
  std::set<virtual_host> hosts{host("", "host-1"), host("", "host-2"), host("b", ""), host("a", "")};
  EXPECT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts.begin()->uuid, "b");

  auto service = [](const std::string& id, const std::string& path) {
    service_info s;
    s.id = id;
    s.path = path;
    return s;
  };
  // One service per id, one image per name: the first record of each stays.
  std::set<service_info> services{service("{1}", "a"), service("{2}", "a"), service("{1}", "b")};
  EXPECT_EQ(services.size(), 2u);
  EXPECT_EQ(services.begin()->id, "{2}");
  EXPECT_EQ(std::next(services.begin())->path, "a");

  auto image = [](const std::string& name, const std::string& base) {
    image_file_info i;
    i.name = name;
    i.base = base;
    return i;
  };
  std::set<image_file_info> images{image("a", "x"), image("b", "x"), image("a", "x"), image("a", "y")};
  EXPECT_EQ(images.size(), 2u);
  EXPECT_EQ(images.begin()->name, "b");
  EXPECT_EQ(std::next(images.begin())->base, "x");
}

}  // namespace
