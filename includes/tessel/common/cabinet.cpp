#include "tessel/common/cabinet.hpp"

#include <mspack.h>
#include <strings.h>

namespace tessel::archive {

bool extract_cabinet_file(const std::filesystem::path& cabinet, const std::string& name,
                          const std::filesystem::path& target, std::string& error) {
  mscab_decompressor* cabd = mspack_create_cab_decompressor(nullptr);
  if (cabd == nullptr) {
    error = "no cabinet reader";
    return false;
  }
  bool result = false;
  // The reader keeps the name and opens the cabinet again to extract.
  const std::string cabinet_name = cabinet.string();
  mscabd_cabinet* cab = cabd->open(cabd, cabinet_name.c_str());
  if (cab == nullptr) {
    error = "the cabinet cannot be read (" + std::to_string(cabd->last_error(cabd)) + ")";
  } else {
    mscabd_file* member = nullptr;
    for (mscabd_file* f = cab->files; f != nullptr && member == nullptr; f = f->next)
      if (f->filename != nullptr && strcasecmp(f->filename, name.c_str()) == 0) member = f;
    if (member == nullptr) {
      error = "the cabinet holds no " + name;
    } else {
      int status = cabd->extract(cabd, member, target.string().c_str());
      result = status == MSPACK_ERR_OK;
      if (!result) error = "extraction failed (" + std::to_string(status) + ")";
    }
    cabd->close(cabd, cab);
  }
  mspack_destroy_cab_decompressor(cabd);
  return result;
}

}  // namespace tessel::archive
