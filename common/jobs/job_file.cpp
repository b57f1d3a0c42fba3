/*
 * Keeps one text as the single member of a JSON document, zipped on writing. The writer builds the
 * JSON and the archive in memory and then replaces the file in one call. The reader extracts the
 * entry through a scratch file beside the job file, or parses the file itself as JSON when it does
 * not open as an archive.
 */
#include "common/jobs/job_file.hpp"

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/durable_file.hpp"
#include "tessel/common/archive.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t job_file_limit = 1 << 20;  // a record is a few kilobytes

std::string read_bounded(const fs::path& p) {
  // Applied to the extracted entry too, since a small archive can unpack to far more than its own
  // size.
  if (fs::file_size(p) > job_file_limit) throw std::runtime_error("the job file is larger than a record can be");
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool write_job_file(const fs::path& file, const std::string& member, const std::string& text) {
  boost::property_tree::ptree tree;
  // A dot in member would act as a path separator, here and in the get of read_job_file alike.
  tree.put(member, text);
  std::ostringstream json;
  boost::property_tree::write_json(json, tree, true);
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  auto zip = tessel::archive::zip::create(stream);
  // close has to succeed before stream.str() is taken, because a zip's central directory is
  // written last.
  if (!zip || !zip->add_data(".txt", json.str()) || !zip->close()) throw std::runtime_error("the archive cannot be made");
  platform::replace_options options;
  options.permissions = 0600;
  return platform::replace_file_contents(file, stream.str(), options);
}

std::string read_job_file(const fs::path& file, const std::string& member) {
  if (fs::file_size(file) > job_file_limit) throw std::runtime_error("the job file is larger than a record can be");
  std::string text;
  if (auto unzip = tessel::archive::unzip::open(file)) {
    const fs::path scratch = file.string() + ".tmp";
    std::error_code ec;
    bool extracted = unzip->extract(".txt", scratch.string());
    if (extracted) text = read_bounded(scratch);
    fs::remove(scratch, ec);
    if (!extracted) throw std::runtime_error("the archive holds no \".txt\"");
  } else {
    text = read_bounded(file);
  }
  boost::property_tree::ptree tree;
  std::istringstream json(text);
  boost::property_tree::read_json(json, tree);
  return tree.get<std::string>(member);
}

}  // namespace common
