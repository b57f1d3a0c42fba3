// Asks the journal driver to keep a journal of each listed volume, in one
// request, before the volumes' snapshot is taken. Failures are only logged:
// the snapshot goes on without the journal.
#pragma once
#include <string>
#include <vector>

namespace client::journal {

// Volume GUID texts (bare or in braces); a text that is no GUID is logged
// and left out.
void enable_journals(const std::vector<std::string>& volume_guids);

}  // namespace client::journal
