// The configuration file of a server job: a zip archive whose one entry
// ".txt" holds a JSON object with "job_id", "create_job_detail" and
// "job_detail", the last two as Thrift JSON text. Older files hold the JSON
// object itself; they are read while no backup lies beside them.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <optional>
#include <string>

namespace server::job_config {

// The indented JSON text of the document.
std::string document(const std::string& job_id, const std::string& create_job_detail_text,
                     const std::string& job_detail_text);

// Writes the text unless its digest equals digest (then nothing is touched);
// digest takes the new text's digest only once the file holds it. True when
// the file holds the text.
bool save(const std::wstring& path, const std::string& text, std::string& digest);

struct read_result {
  boost::property_tree::ptree document;
  bool from_backup = false;
};
// The document of the file: the archive, else the plain file when no
// backup exists, else the backup archive. An archive without its entry
// gives nothing (its backup is not tried). Failures are logged
// ("can't read config info." with the path) and give nothing.
std::optional<read_result> read(const std::wstring& path);

}  // namespace server::job_config
