// The console's view of this machine's files (shared with the server).
#include "client/program/client_service_handler.hpp"
#include "common/handlers/file_listing.hpp"

namespace client {

void client_service_handler::get_sub_filefolders(std::vector<cloud::quill::filefolder>& _return,
                                                 const std::string& parent) {
  server::list_sub_filefolders(_return, parent);
}

}  // namespace client
