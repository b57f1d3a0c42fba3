#include "platform/wmi/defender_classes.hpp"

#include <fstream>
#include <sstream>

#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::wmi {

namespace {

const wchar_t* const defender_namespace = L"root\\Microsoft\\Windows\\Defender";
const wchar_t* const preference_class = L"MSFT_MpPreference";
const wchar_t* const lists[] = {L"ExclusionProcess", L"ExclusionPath"};
const char* const escaped = "%\t\r\n";

std::filesystem::path exclusions_file() { return machine_root() / "defender" / "exclusions"; }
std::filesystem::path exclusions_lock() { return machine_root() / "defender" / "exclusions.lock"; }

// (list, text) pairs in the order they were added.
std::vector<std::pair<std::wstring, std::wstring>> read_exclusions() {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  std::ifstream in(exclusions_file(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.emplace_back(utf8_to_wide(line.substr(0, tab)), utf8_to_wide(percent_unescape(line.substr(tab + 1))));
  }
  return out;
}

HRESULT add_method(method_call& call) {
  std::vector<std::pair<std::wstring, std::wstring>> wanted;
  for (const wchar_t* list : lists) {
    std::vector<std::wstring> texts;
    if (!text_array(call.in, list, texts) && call.in && call.in->value(list)) return WBEM_E_INVALID_PARAMETER;
    for (auto& t : texts)
      if (!t.empty()) wanted.emplace_back(list, t);
  }
  std::error_code ec;
  std::filesystem::create_directories(exclusions_file().parent_path(), ec);
  state_lock held(exclusions_lock());
  auto current = read_exclusions();
  bool changed = false;
  for (auto& w : wanted) {
    bool listed = false;
    for (auto& c : current) listed = listed || c == w;
    if (listed) continue;
    current.push_back(w);
    changed = true;
  }
  if (changed) {
    std::string text;
    for (auto& [list, entry] : current)
      text += wide_to_utf8(list) + "\t" + percent_escape(wide_to_utf8(entry), escaped) + "\n";
    if (!replace_file_contents(exclusions_file(), text)) return WBEM_E_FAILED;
  }
  call.out.set(L"ReturnValue", 0u);
  return WBEM_S_NO_ERROR;
}

void provide_preference(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  auto o = ns.new_instance(preference_class);
  o->set(L"ComputerID", L"local");
  auto current = read_exclusions();
  for (const wchar_t* list : lists) {
    std::vector<std::wstring> texts;
    for (auto& [name, entry] : current)
      if (name == list) texts.push_back(entry);
    o->set(list, texts);
  }
  out.push_back(o);
}

}  // namespace

void install_defender_classes(repository& repo, bool providers) {
  if (!providers) return;
  cim_namespace& ns = repo.ns(defender_namespace);
  const CIMTYPE strings = static_cast<CIMTYPE>(CIM_STRING | CIM_FLAG_ARRAY);
  ns.define_class(preference_class)
      .key(L"ComputerID", CIM_STRING)
      .property(L"ExclusionProcess", strings)
      .property(L"ExclusionPath", strings)
      .method(L"Add", {{L"ExclusionProcess", strings}, {L"ExclusionPath", strings}, {L"Force", CIM_BOOLEAN}},
              {{L"ReturnValue", CIM_UINT32}}, add_method)
      .commit();
  ns.set_provider(preference_class, provide_preference);
}

std::vector<std::wstring> defender_exclusions(const std::wstring& list) {
  std::vector<std::wstring> out;
  for (auto& [name, entry] : read_exclusions())
    if (name == list) out.push_back(entry);
  return out;
}

}  // namespace platform::wmi
