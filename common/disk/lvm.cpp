#include "common/disk/lvm.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/disk/le.hpp"
#include "tessel/common/trace_log.hpp"

namespace disk {

namespace {

constexpr std::uint64_t max_metadata_area = 256ull << 20;
constexpr std::uint64_t mda_header_size = 512;
constexpr int max_nesting = 16;

std::string without_dashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// ---------------------------------------------------------------- the text

// A decimal text, saturated to the type; 0 when it is not a number.
template <class T>
T to_number(const std::string& text) {
  long long v = 0;
  const char* b = text.data();
  auto [p, ec] = std::from_chars(b, b + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    v = (!text.empty() && *b == '-') ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  else if (ec != std::errc() || p == b)
    return 0;
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0) return 0;
    if (static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  } else {
    if (v > static_cast<long long>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (v < static_cast<long long>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  }
  return static_cast<T>(v);
}

// One section of the metadata text: its plain values (strings unquoted,
// numbers as written), its lists, and its subsections in order.
struct section {
  std::string name;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<section> children;

  const section* child(const std::string& n) const {
    for (const auto& c : children)
      if (c.name == n) return &c;
    return nullptr;
  }
  std::string text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  bool has(const std::string& key) const { return values.count(key) != 0; }
  // A decimal value, saturated to the type; 0 when absent or not a number.
  template <class T>
  T number(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? 0 : to_number<T>(it->second);
  }
};

// The configuration grammar of the metadata: `name = value`, `name { ... }`,
// values being quoted strings, numbers or bracketed lists; `#` comments.
class metadata_reader {
 public:
  explicit metadata_reader(const std::string& text) : s_(text) {}

  section read_top() {
    section top;
    body(top, 0, false);
    return top;
  }

 private:
  [[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + " at byte " + std::to_string(pos_)); }

  void skip() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  static bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '+' || c == '-';
  }

  std::string name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    if (pos_ == start) fail("name expected");
    return s_.substr(start, pos_ - start);
  }

  std::string scalar() {
    skip();
    if (pos_ >= s_.size()) fail("value expected");
    if (s_[pos_] == '"') {
      std::string out;
      for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_) {
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        out += s_[pos_];
      }
      if (pos_ >= s_.size()) fail("unterminated string");
      ++pos_;
      return out;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (name_char(s_[pos_]))) ++pos_;
    if (pos_ == start) fail("value expected");
    return s_.substr(start, pos_ - start);
  }

  // Reads `name = value` and `name { ... }` items until the closing brace
  // (or the end, at the top).
  void body(section& into, int depth, bool braced) {
    if (depth > max_nesting) fail("nesting too deep");
    for (;;) {
      skip();
      if (pos_ >= s_.size()) {
        if (braced) fail("unterminated section");
        return;
      }
      if (s_[pos_] == '}') {
        if (!braced) fail("unexpected brace");
        ++pos_;
        return;
      }
      if (s_[pos_] == '\0') {  // the zero padding after the text
        if (braced) fail("unterminated section");
        return;
      }
      std::string key = name();
      skip();
      if (pos_ < s_.size() && s_[pos_] == '{') {
        ++pos_;
        section child;
        child.name = key;
        body(child, depth + 1, true);
        into.children.push_back(std::move(child));
        continue;
      }
      if (pos_ >= s_.size() || s_[pos_] != '=') fail("'=' expected");
      ++pos_;
      skip();
      if (pos_ < s_.size() && s_[pos_] == '[') {
        ++pos_;
        std::vector<std::string> items;
        for (;;) {
          skip();
          if (pos_ >= s_.size()) fail("unterminated list");
          if (s_[pos_] == ']') {
            ++pos_;
            break;
          }
          items.push_back(scalar());
          skip();
          if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
        }
        into.lists[key] = std::move(items);
      } else {
        into.values[key] = scalar();
      }
    }
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

bool is_segment_name(const std::string& n) {
  if (n.size() <= 7 || n.compare(0, 7, "segment") != 0) return false;
  return std::all_of(n.begin() + 7, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

lv_segment read_segment(const section& s, const std::string& lv_name) {
  lv_segment seg;
  seg.start_extent = s.number<std::int64_t>("start_extent");
  seg.extent_count = s.number<std::int64_t>("extent_count");
  seg.type = s.text("type");
  if (seg.type == "thin") {
    seg.thin_pool = s.text("thin_pool");
  } else if (seg.type == "thin-pool") {
    seg.metadata = s.text("metadata");
    seg.pool = s.text("pool");
    seg.chunk_size = s.number<std::int32_t>("chunk_size");
  } else if (seg.type.compare(0, 4, "raid") == 0) {
    seg.region_size = s.number<std::int32_t>("region_size");
    auto it = s.lists.find("raids");
    if (it != s.lists.end()) {
      // Pairs of a leg's metadata and image sub-volumes, named after the volume.
      const auto& items = it->second;
      for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].compare(0, lv_name.size() + 7, lv_name + "_rmeta_") == 0 &&
            items[i + 1].compare(0, lv_name.size() + 8, lv_name + "_rimage_") == 0)
          seg.raid_images.push_back({items[i], items[i + 1]});
    }
  } else {
    seg.stripe_count = s.number<std::int32_t>("stripe_count");
    seg.stripe_size = s.number<std::int32_t>("stripe_size");
    // Mirrors list their legs as "mirrors", stripes as "stripes": pairs of a
    // physical volume and its first extent.
    auto it = s.lists.find("stripes");
    if (it != s.lists.end()) {
      const auto& items = it->second;
      for (std::size_t i = 0; i + 1 < items.size() && seg.stripes.size() < static_cast<std::size_t>(std::max(seg.stripe_count, 0)); i += 2) {
        lv_stripe st;
        st.pv_name = items[i];
        st.start_extent = to_number<std::int64_t>(items[i + 1]);
        seg.stripes.push_back(st);
      }
    }
  }
  return seg;
}

}  // namespace

// ---------------------------------------------------------------- model

bool lv_segment::leg_layout() const {
  if (type == "striped") return stripe_count < 2;
  return type == "raid1" || type == "mirror" || type == "linear";
}

bool lv_segment::striped_layout() const { return type == "striped" && stripe_count >= 2 && stripe_size > 0; }

std::uint64_t logical_volume::size() const {
  std::uint64_t total = 0;
  for (const auto& s : segments)
    if (s.extent_count > 0 && extent_size > 0) total += static_cast<std::uint64_t>(s.extent_count) * extent_size * 512;
  return total;
}

physical_volume_ptr volume_group::find_physical_volume(const std::string& uuid) const {
  const std::string id = without_dashes(uuid);
  for (const auto& pv : physical_volumes)
    if (pv->id == id) return pv;
  return nullptr;
}

physical_volume_ptr volume_group::add_physical_volume(const std::string& name, const std::string& id,
                                                      std::uint64_t dev_size, std::int32_t pe_start,
                                                      std::int32_t pe_count) {
  if (auto pv = find_physical_volume(id)) return pv;
  auto pv = std::make_shared<physical_volume>();
  pv->name = name;
  pv->id = without_dashes(id);
  pv->dev_size = dev_size;
  pv->pe_start = pe_start;
  pv->pe_count = pe_count;
  physical_volumes.push_back(pv);
  return pv;
}

logical_volume_ptr volume_group::add_logical_volume(const std::string& id, std::int32_t segment_count,
                                                    const std::string& name) {
  const std::string bare = without_dashes(id);
  for (const auto& lv : logical_volumes)
    if (lv->id == bare) return lv;
  auto lv = std::make_shared<logical_volume>();
  lv->id = bare;
  lv->name = name;
  lv->segment_count = segment_count;
  lv->group = this;
  lv->extent_size = extent_size;
  logical_volumes.push_back(lv);
  return lv;
}

std::vector<logical_volume_ptr> volume_group::split_logical_volumes(std::vector<logical_volume_ptr>& others) {
  std::vector<logical_volume_ptr> readable;
  for (const auto& lv : logical_volumes) {
    bool ok = !lv->segments.empty();
    for (auto& seg : lv->segments) {
      for (auto& st : seg.stripes)
        for (const auto& pv : physical_volumes)
          if (pv->name == st.pv_name) st.pv = pv;
      if (!ok) continue;
      if (std::none_of(seg.stripes.begin(), seg.stripes.end(), [](const lv_stripe& st) { return st.pv && st.pv->device; }))
        ok = false;
    }
    (ok ? readable : others).push_back(lv);
  }
  return readable;
}

volume_group_ptr logical_volume_manager::find_volume_group(const std::string& id) const {
  for (const auto& g : groups_)
    if (g->id == id) return g;
  return nullptr;
}

volume_group_ptr logical_volume_manager::add_volume_group(const std::string& id, const std::string& name,
                                                          std::int32_t seqno, std::int32_t extent_size) {
  if (auto g = find_volume_group(id)) return g;
  auto g = std::make_shared<volume_group>();
  g->id = id;
  g->name = name;
  g->seqno = seqno;
  g->extent_size = extent_size;
  groups_.push_back(g);
  return g;
}

bool logical_volume_manager::parse_metadata(const std::string& text) {
  try {
    section top = metadata_reader(text).read_top();
    // The group is the one top-level section; the rest are plain values.
    const section* vg = nullptr;
    for (const auto& c : top.children)
      if (c.has("id") && c.child("physical_volumes")) {
        vg = &c;
        break;
      }
    if (!vg) return false;
    const std::string id = vg->text("id");
    const auto extent_size = vg->number<std::int32_t>("extent_size");
    // Without an extent size no volume can be placed; the caller then keeps
    // the whole physical volume.
    if (id.empty() || extent_size <= 0 || !vg->has("seqno")) return false;
    auto group = add_volume_group(id, vg->name, vg->number<std::int32_t>("seqno"), extent_size);
    if (!group) return false;
    if (vg->has("max_lv")) group->max_lv = vg->number<std::int32_t>("max_lv");
    if (vg->has("max_pv")) group->max_pv = vg->number<std::int32_t>("max_pv");
    for (const auto& pv : vg->child("physical_volumes")->children)
      group->add_physical_volume(pv.name, pv.text("id"), pv.number<std::uint64_t>("dev_size"),
                                 pv.number<std::int32_t>("pe_start"), pv.number<std::int32_t>("pe_count"));
    const section* lvs = vg->child("logical_volumes");
    if (!lvs) return false;
    for (const auto& lvs_entry : lvs->children) {
      const auto count = lvs_entry.number<std::int32_t>("segment_count");
      auto lv = group->add_logical_volume(lvs_entry.text("id"), count, lvs_entry.name);
      int taken = 0;
      for (const auto& seg_section : lvs_entry.children) {
        if (!is_segment_name(seg_section.name) || taken >= count) continue;
        ++taken;
        lv_segment seg = read_segment(seg_section, lv->name);
        const bool known = std::any_of(lv->segments.begin(), lv->segments.end(), [&](const lv_segment& s) {
          return s.start_extent == seg.start_extent && s.extent_count == seg.extent_count;
        });
        if (known) continue;
        // Kept in order of their first extent once, here, so that readers
        // never reorder a shared list.
        auto at = std::upper_bound(lv->segments.begin(), lv->segments.end(), seg,
                                   [](const lv_segment& a, const lv_segment& b) { return a.start_extent < b.start_extent; });
        lv->segments.insert(at, std::move(seg));
      }
    }
    return true;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S : %S", text, std::string(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S : %S", text, std::string("Unknown exception"));
  }
  return false;
}

bool logical_volume_manager::scan_pv(const universal_rw_ptr& device, std::uint64_t start) {
  tessel::plain_trace_scope scope(L"logical_volume_manager::scan_pv");
  if (!device) return false;
  const std::uint32_t ss = device->sector_size();
  std::string label;
  int index = 0;
  for (; index < 4; ++index) {
    if (!device->read(start + static_cast<std::uint64_t>(index) * ss, ss, label) || label.size() < 512) return false;
    if (label.compare(0, 8, "LABELONE") == 0) break;
  }
  if (index == 4) return false;
  pv_label found;
  found.device = device;
  found.pv_start = start;
  found.label_offset = start + static_cast<std::uint64_t>(index) * ss;
  found.label_size = ss;
  found.pv_uuid = label.substr(32, 32);
  // The data-area list ends with an empty pair; the metadata-area list follows.
  const auto* l = bytes_of(label);
  std::size_t pos = 72;
  while (pos + 16 <= label.size() && (le64(l + pos) || le64(l + pos + 8))) pos += 16;
  pos += 16;
  const std::uint64_t mda = pos + 16 <= label.size() ? le64(l + pos) : 0;
  if (mda == 0) {
    labels_.push_back(found);
    return false;
  }
  std::string header;
  if (!device->read(start + mda, ss, header) || header.size() < 64) return false;
  const auto* h = bytes_of(header);
  const std::uint64_t area_start = le64(h + 24);
  const std::uint64_t area_size = le64(h + 32);
  const std::uint64_t text_offset = le64(h + 40);
  const std::uint64_t text_size = le64(h + 48);
  found.mda_header_offset = start + mda;
  found.mda_header_size = ss;
  if (text_size != 0) {
    // Sizes are checked against the area they must lie in before anything
    // is read or allocated; the text may wrap round the area's end.
    if (area_size > max_metadata_area || area_size <= mda_header_size || text_offset < mda_header_size ||
        text_offset >= area_size || text_size > area_size - mda_header_size) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                        L"start : %llu, raw_locns[0].offset : %llu, label->raw_locns[0].size : %llu", area_start,
                        text_offset, text_size);
      return false;
    }
    const std::uint64_t first = std::min(text_size, area_size - text_offset);
    std::string text, rest;
    if (!device->read(start + area_start + text_offset, static_cast<std::uint32_t>(first), text) || text.size() != first)
      return false;
    if (first < text_size) {
      if (!device->read(start + area_start + mda_header_size, static_cast<std::uint32_t>(text_size - first), rest) ||
          rest.size() != text_size - first)
        return false;
      text += rest;
    }
    found.metadata_area_offset = start + area_start;
    found.metadata_area_size = area_size;
    found.metadata_text = text.substr(0, std::min<std::size_t>(text.size(), text.find('\0')));
  }
  labels_.push_back(found);
  if (found.metadata_text.empty()) return false;
  return parse_metadata(found.metadata_text);
}

void logical_volume_manager::bind_labels() {
  for (const auto& g : groups_)
    for (const auto& l : labels_)
      if (auto pv = g->find_physical_volume(l.pv_uuid)) {
        pv->device = l.device;
        pv->start_sector = l.pv_start / std::max<std::uint32_t>(l.device->sector_size(), 1);
        pv->start_byte = l.pv_start;
      }
}

std::map<std::string, std::set<std::wstring>> logical_volume_manager::get_volume_group_devices() const {
  std::map<std::string, std::set<std::wstring>> out;
  for (const auto& g : groups_)
    for (const auto& l : labels_)
      if (g->find_physical_volume(l.pv_uuid)) out[g->name].insert(l.device->path());
  return out;
}

bool logical_volume_manager::uses_pool_or_raid(const std::wstring& path) {
  bind_labels();
  for (const auto& g : groups_) {
    std::vector<logical_volume_ptr> ignored;
    g->split_logical_volumes(ignored);
    auto on_device = [&](const std::string& name) {
      for (const auto& lv : g->logical_volumes) {
        if (lv->name != name) continue;
        for (const auto& seg : lv->segments)
          for (const auto& st : seg.stripes)
            if (st.pv && st.pv->device && st.pv->device->path() == path) return true;
      }
      return false;
    };
    for (const auto& lv : g->logical_volumes)
      for (const auto& seg : lv->segments) {
        if (seg.type == "thin-pool") {
          if (on_device(seg.metadata) || on_device(seg.pool)) return true;
        } else if (seg.type.compare(0, 4, "raid") == 0) {
          for (const auto& pair : seg.raid_images)
            if (on_device(pair.rmeta) || on_device(pair.rimage)) return true;
        }
      }
  }
  return false;
}

}  // namespace disk
