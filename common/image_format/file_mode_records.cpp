#include "common/image_format/file_mode_records.hpp"

#include "tessel/common/json_parser.hpp"
#include <sstream>

#include "common/image_format/record_io.hpp"

namespace server {

namespace pt = boost::property_tree;

namespace {

template <class F>
bool guarded_load(std::istream& in, F&& body) {
  bool ok = false;
  try {
    record_reader r(in);
    body(r);
    ok = true;
  } catch (...) {
    log_record_failure(L"imagex", std::current_exception());
  }
  in.clear();
  in.seekg(0, std::ios::beg);
  return ok;
}

template <class F>
bool guarded_save(std::ostream& out, F&& body) {
  try {
    record_writer w(out);
    body(w);
    return true;
  } catch (...) {
    log_record_failure(L"imagex", std::current_exception());
    return false;
  }
}

std::string json_text(const pt::ptree& tree) {
  std::ostringstream s;
  pt::write_json(s, tree, true);
  return s.str();
}

pt::ptree parse_json(const std::string& text) {
  pt::ptree tree;
  std::istringstream s(text);
  pt::read_json(s, tree);
  return tree;
}

std::uint64_t number_or_zero(const pt::ptree& node, const char* key) {
  auto v = node.get_optional<std::string>(key);
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return 0;
  try {
    return std::stoull(*v);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::list<std::string> ptree_get_string_list(const pt::ptree& tree, const std::string& path) {
  std::list<std::string> out;
  for (const auto& child : tree.get_child(path)) out.push_back(child.second.data());
  return out;
}

std::string files_list_json(const std::map<std::string, std::shared_ptr<file_info>>& files) {
  pt::ptree tree, list;
  for (const auto& [path, f] : files) {
    pt::ptree e;
    e.put("t", std::to_string(f->type));
    e.put("p", f->path);
    e.put("s", std::to_string(f->size));
    e.put("c", std::to_string(f->created));
    e.put("m", std::to_string(f->modified));
    list.push_back({"", e});
  }
  tree.add_child("files", list);
  return json_text(tree);
}

void read_files_list_json(const std::string& text, std::map<std::string, std::shared_ptr<file_info>>& files) {
  pt::ptree tree = parse_json(text);
  for (const auto& child : tree.get_child("files")) {
    auto f = std::make_shared<file_info>();
    f->type = number_or_zero(child.second, "t");
    f->size = number_or_zero(child.second, "s");
    f->created = number_or_zero(child.second, "c");
    f->modified = number_or_zero(child.second, "m");
    f->path = child.second.get<std::string>("p", "");
    files[f->path] = f;
  }
}

// ---- image_files_list ----

bool image_files_list::save(std::ostream& out) {
  return guarded_save(out, [&](record_writer& w) {
    w.counted_bytes(files_list_json(files));
    w.u32(magic);
  });
}

bool image_files_list::load(std::istream& in) {
  bool ok = guarded_load(in, [&](record_reader& r) {
    std::string text = r.counted_bytes();
    if (!text.empty()) read_files_list_json(text, files);
    magic = r.u32();
  });
  return ok && magic == image_files_list_tag;
}

// ---- image_missing_files ----

bool image_missing_files::save(std::ostream& out) {
  return guarded_save(out, [&](record_writer& w) {
    pt::ptree tree, list;
    for (const std::string& f : files) {
      pt::ptree e;
      e.put_value(f);
      list.push_back({"", e});
    }
    tree.add_child("files", list);
    w.counted_bytes(json_text(tree));
    w.u32(magic);
  });
}

bool image_missing_files::load(std::istream& in) {
  bool ok = guarded_load(in, [&](record_reader& r) {
    std::string text = r.counted_bytes();
    if (!text.empty()) {
      std::list<std::string> read = ptree_get_string_list(parse_json(text), "files");
      files.splice(files.end(), read);
    }
    magic = r.u32();
  });
  return ok && magic == image_missing_files_tag;
}

// ---- image_file_block ----

void image_file_block::save_fields(record_writer& w) const {
  w.counted_bytes(path);
  w.u64(size);
  w.u64(created);
  w.u64(modified);
  w.u32(static_cast<std::uint32_t>(ranges.size()));
  for (const block_range& b : ranges) {
    w.u64(b.start);
    w.u32(b.length);
    w.counted_bytes(b.data);
  }
}

void image_file_block::load_fields(record_reader& r) {
  std::string p = r.counted_bytes();
  if (!p.empty()) path = std::move(p);
  size = r.u64();
  created = r.u64();
  modified = r.u64();
  std::uint32_t count = r.u32();
  // A range takes at least 16 bytes.
  if (count > r.remaining() / 16)
    throw record_error("a file block that announces " + std::to_string(count) + " ranges");
  for (std::uint32_t i = 0; i < count; ++i) {
    block_range b;
    b.start = r.u64();
    b.length = r.u32();
    b.data = r.counted_bytes();
    ranges.push_back(std::move(b));
  }
}

bool image_file_block::save(std::ostream& out) {
  return guarded_save(out, [&](record_writer& w) {
    save_fields(w);
    w.u32(magic);
  });
}

bool image_file_block::load(std::istream& in) {
  bool ok = guarded_load(in, [&](record_reader& r) {
    load_fields(r);
    magic = r.u32();
  });
  return ok && magic == image_file_block_tag;
}

// ---- image_files_block ----

bool image_files_block::save(std::ostream& out) {
  return guarded_save(out, [&](record_writer& w) {
    w.u32(static_cast<std::uint32_t>(files.size()));
    for (const auto& f : files) f->save_fields(w);
    w.u32(magic);
  });
}

bool image_files_block::load(std::istream& in) {
  bool ok = guarded_load(in, [&](record_reader& r) {
    std::uint32_t count = r.u32();
    // A file takes at least 32 bytes.
    if (count > r.remaining() / 32)
      throw record_error("a files block that announces " + std::to_string(count) + " files");
    for (std::uint32_t i = 0; i < count; ++i) {
      auto f = std::make_shared<image_file_block>();
      f->load_fields(r);
      files.push_back(f);
    }
    magic = r.u32();
  });
  return ok && magic == image_files_block_tag;
}

}  // namespace server
