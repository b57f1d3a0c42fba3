// Extraction of Microsoft cabinet (.cab) files, whole or one file of them,
// into a folder; spanned cabinet sets continue in the cabinets they name,
// which must sit in the first cabinet's folder.
#pragma once
#include <string>

namespace tessel::windows {

// Extracts every file of the cabinet (file_name empty) or each file whose
// base name equals file_name (letter case ignored), below target_folder at
// the inner folder it has in the cabinet. True when at least one file was
// extracted and nothing failed. A cabinet with an entry that would land
// outside the target folder is refused before anything is written.
bool extract_cabinet(std::wstring cabinet_path, std::wstring file_name, std::wstring target_folder);

// The text of a cabinet decoding error code ("Corrupt cabinet", ...).
std::wstring get_fdi_error_text(int code);

}  // namespace tessel::windows
