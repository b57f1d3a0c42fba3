// The file names of the image repository, as they arrive from peers, and the
// rule that keeps each one inside its root.
//
// An image is named "<prefix>_<36 characters>", where the prefix (the job
// identifier, a GUID in braces: 38 characters or more) is also the folder of
// the image's local copies. Its files are the image name itself (the
// header), the image name followed by "-" and a decimal block number (block
// files), and the image name followed by "." and more (the journal, reader
// copies, closed copies). Checksum exchange files are named by the rule
// below, which both ends of the exchange use.
//
// Accepted names are one file name: characters from [A-Za-z0-9{}._-] only,
// no "..", not starting with ".", at most 255 bytes; nothing else reaches a
// file system.
#pragma once
#include <cstdint>
#include <string>

namespace server {

struct parsed_file_name {
  enum kind_t { other, header, block, side } kind = other;
  std::string prefix;  // empty when the name belongs to no image
  std::string image;
  std::string suffix;   // what follows the image name
  std::int64_t number = -1;  // of a block file
  bool is_journal() const { return kind == side && suffix == ".journal"; }
};

// Classifies a name by the image scheme (no character test).
parsed_file_name parse_file_name(const std::string& name);

// One safe file name of the repository (the character rule above).
bool is_safe_file_name(const std::string& name);
// A safe name of one of the repository forms: an image's header, block or
// side file, or a checksum exchange file.
bool is_repository_file_name(const std::string& name);
// A safe name of the image-header form.
bool is_image_name(const std::string& name);

// The checksum exchange between a protection job and the writing jobs that
// answer it (a cascade's levels too): the request "<key><snapshot>.chk",
// its answer "<request>.result", and the part of the answer one server of
// a cascade level gives, "<answer>.<machine id>".
std::string checksum_request_name(const std::string& key, const std::string& snapshot);
std::string checksum_result_name(const std::string& request);
std::string checksum_partial_name(const std::string& result, const std::string& machine_id);
// A safe name of one of those three forms.
bool is_checksum_file_name(const std::string& name);

// The name a server asks another server's intake about (is_file_ready) to
// see that the intake answers; no repository file has it, and the intake
// answers it as the question it is, without a word of a refused name.
inline constexpr const char* intake_probe_name = "test";

}  // namespace server
