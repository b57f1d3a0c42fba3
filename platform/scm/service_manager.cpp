#include "platform/scm/service_manager.hpp"
#include "platform/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process/procfs.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace fs = std::filesystem;

namespace platform::scm {

struct sc_handle_data {
  bool manager = false;
  fs::path table_dir;
  std::wstring name;  // the service's name as stored
  DWORD access = 0;
};

namespace {

// What a real service reports while its process is asked to end.
constexpr DWORD stop_wait_hint = 3000;

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}
bool same_name(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

DWORD map_service_access(DWORD access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ) access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE;
  if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE) access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE;
  return access;
}
DWORD map_manager_access(DWORD access) {
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ) access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE;
  if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT;
  return access;
}

template <class T>
T fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

// ---- the table ------------------------------------------------------------

struct record {
  service_definition def;
  DWORD state = SERVICE_STOPPED;
  DWORD exit_code = 0;
  DWORD check_point = 0;
  DWORD wait_hint = 0;
  DWORD pid = 0;
  std::uint64_t pid_start = 0;
  std::uint64_t stop_tick = 0;
  bool simulated = false;
  simulation sim;
  std::vector<transition_step> script;
  std::uint64_t script_start = 0;
  service_failure_actions failure;
};

std::string escape(const std::string& s) { return percent_escape(s, "\t\n\r"); }

std::string unescape(const std::string& s) { return percent_unescape(s); }

std::string steps_text(const std::vector<transition_step>& steps) {
  std::ostringstream o;
  for (const auto& s : steps)
    o << s.after_ms << ',' << s.state << ',' << s.check_point << ',' << s.wait_hint << ',' << s.exit_code << ';';
  return o.str();
}

std::vector<transition_step> parse_steps(const std::string& text) {
  std::vector<transition_step> steps;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    if (item.empty()) continue;
    transition_step s;
    char comma;
    std::istringstream f(item);
    f >> s.after_ms >> comma >> s.state >> comma >> s.check_point >> comma >> s.wait_hint >> comma >> s.exit_code;
    steps.push_back(s);
  }
  return steps;
}

// "<reset>;<type>,<delay>;..." (reboot message and command stay empty).
std::string failure_text(const service_failure_actions& f) {
  std::ostringstream o;
  o << f.reset_period << ';';
  for (const auto& a : f.actions) o << a.type << ',' << a.delay << ';';
  return o.str();
}

service_failure_actions parse_failure(const std::string& text) {
  service_failure_actions f;
  std::istringstream in(text);
  std::string item;
  if (!std::getline(in, item, ';') || item.empty()) return f;
  f.reset_period = static_cast<DWORD>(std::stoul(item));
  while (std::getline(in, item, ';')) {
    if (item.empty()) continue;
    SC_ACTION a{};
    char comma;
    std::istringstream x(item);
    x >> a.type >> comma >> a.delay;
    f.actions.push_back(a);
  }
  return f;
}

std::string join_names(const std::vector<std::wstring>& names) {
  std::string out;
  for (const auto& n : names) out += wide_to_utf8(n) + "/";
  return out;
}

std::vector<std::wstring> split_names(const std::string& text) {
  std::vector<std::wstring> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, '/'))
    if (!item.empty()) out.push_back(utf8_to_wide(item));
  return out;
}

std::string record_line(const record& r) {
  const auto& d = r.def;
  std::vector<std::string> f = {
      wide_to_utf8(d.name), wide_to_utf8(d.display_name), wide_to_utf8(d.description),
      wide_to_utf8(d.binary_path_name), wide_to_utf8(d.load_order_group), join_names(d.dependencies),
      wide_to_utf8(d.service_start_name), std::to_string(d.service_type), std::to_string(d.start_type),
      std::to_string(d.error_control), std::to_string(r.state), std::to_string(r.exit_code),
      std::to_string(r.check_point), std::to_string(r.wait_hint), std::to_string(r.pid), std::to_string(r.pid_start),
      std::to_string(r.stop_tick), r.simulated ? "1" : "0", steps_text(r.sim.on_start), steps_text(r.sim.on_stop),
      std::to_string(r.sim.refuse_stop), std::to_string(r.sim.open_error), std::to_string(r.sim.description_error),
      steps_text(r.script), std::to_string(r.script_start), std::to_string(r.sim.start_error),
      failure_text(r.failure)};
  std::string line;
  for (std::size_t i = 0; i < f.size(); ++i) line += (i ? "\t" : "") + escape(f[i]);
  return line;
}

bool parse_record(const std::string& line, record& r) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string item;
  try {
    while (std::getline(in, item, '\t')) f.push_back(unescape(item));
    if (f.size() < 26) return false;
    auto& d = r.def;
    d.name = utf8_to_wide(f[0]);
    d.display_name = utf8_to_wide(f[1]);
    d.description = utf8_to_wide(f[2]);
    d.binary_path_name = utf8_to_wide(f[3]);
    d.load_order_group = utf8_to_wide(f[4]);
    d.dependencies = split_names(f[5]);
    d.service_start_name = utf8_to_wide(f[6]);
    auto num = [&](int i) { return static_cast<DWORD>(std::stoul(f[static_cast<std::size_t>(i)])); };
    d.service_type = num(7);
    d.start_type = num(8);
    d.error_control = num(9);
    r.state = num(10);
    r.exit_code = num(11);
    r.check_point = num(12);
    r.wait_hint = num(13);
    r.pid = num(14);
    r.pid_start = std::stoull(f[15]);
    r.stop_tick = std::stoull(f[16]);
    r.simulated = f[17] == "1";
    r.sim.on_start = parse_steps(f[18]);
    r.sim.on_stop = parse_steps(f[19]);
    r.sim.refuse_stop = num(20);
    r.sim.open_error = num(21);
    r.sim.description_error = num(22);
    r.script = parse_steps(f[23]);
    r.script_start = std::stoull(f[24]);
    r.sim.start_error = num(25);
    // Tables written before failure actions were kept have 26 fields.
    if (f.size() > 26) r.failure = parse_failure(f[26]);
  } catch (const std::exception&) {
    return false;
  }
  return !r.def.name.empty();
}

// The table of one machine, locked for the lifetime of the object (across
// threads and processes alike) and written back by save().
class table {
 public:
  explicit table(const fs::path& dir) : dir_(dir) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    lock_fd_ = ::open((dir_ / "services.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    std::ifstream in(dir_ / "services.tsv", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      record r;
      if (parse_record(line, r)) records.push_back(std::move(r));
    }
  }
  ~table() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  table(const table&) = delete;
  table& operator=(const table&) = delete;

  bool save() {
    std::string text;
    for (const auto& r : records) text += record_line(r) + '\n';
    return replace_file_contents(dir_ / "services.tsv", text);
  }

  record* find(const std::wstring& name) {
    for (auto& r : records)
      if (same_name(r.def.name, name)) return &r;
    return nullptr;
  }

  std::vector<record> records;

 private:
  fs::path dir_;
  int lock_fd_ = -1;
};

std::wstring local_host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return utf8_to_wide(buf);
}

fs::path scm_root() { return machine_root() / "scm"; }

std::wstring bare_machine(std::wstring machine) {
  while (!machine.empty() && (machine[0] == L'\\' || machine[0] == L'/')) machine.erase(0, 1);
  return machine;
}

bool is_local(const std::wstring& machine) {
  return machine.empty() || machine == L"." || same_name(machine, L"localhost") || machine == L"127.0.0.1" ||
         same_name(machine, local_host_name());
}

// Brings the state up to now: the script, or the process behind the service.
void refresh(record& r) {
  const std::uint64_t now = current_clock().tick_ms();
  if (!r.script.empty()) {
    const std::uint64_t elapsed = now - r.script_start;
    std::size_t reached = r.script.size();
    for (std::size_t i = 0; i < r.script.size(); ++i)
      if (r.script[i].after_ms <= elapsed) reached = i;
    if (reached < r.script.size()) {
      const auto& s = r.script[reached];
      r.state = s.state;
      r.check_point = s.check_point;
      r.wait_hint = s.wait_hint;
      r.exit_code = s.exit_code;
      if (reached + 1 == r.script.size()) r.script.clear();
    }
    return;
  }
  if (r.simulated) return;
  const bool alive = r.pid != 0 && process::is_alive(r.pid, r.pid_start);
  if (r.state == SERVICE_RUNNING || r.state == SERVICE_START_PENDING) {
    if (!alive) {
      r.state = SERVICE_STOPPED;
      r.exit_code = ERROR_PROCESS_ABORTED;
      r.pid = 0;
      r.check_point = r.wait_hint = 0;
    }
  } else if (r.state == SERVICE_STOP_PENDING) {
    if (alive) {
      r.check_point = static_cast<DWORD>(1 + (now - r.stop_tick) / 1000);
      r.wait_hint = stop_wait_hint;
    } else {
      r.state = SERVICE_STOPPED;
      r.exit_code = 0;
      r.pid = 0;
      r.check_point = r.wait_hint = 0;
    }
  }
}

void start_script(record& r, std::vector<transition_step> steps) {
  r.script = std::move(steps);
  r.script_start = current_clock().tick_ms();
  refresh(r);
}

SERVICE_STATUS status_of(const record& r) {
  SERVICE_STATUS s{};
  s.dwServiceType = r.def.service_type;
  s.dwCurrentState = r.state;
  if (r.state == SERVICE_RUNNING || r.state == SERVICE_PAUSED)
    s.dwControlsAccepted = SERVICE_ACCEPT_STOP | (r.simulated ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
  s.dwWin32ExitCode = r.exit_code;
  s.dwCheckPoint = r.check_point;
  s.dwWaitHint = r.wait_hint;
  return s;
}

// The pause and continue controls: only a scripted service that is running
// or paused takes them, and it moves to state.
DWORD pause_or_continue(record& r, DWORD state) {
  if (!r.simulated) return ERROR_INVALID_SERVICE_CONTROL;
  if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (r.state != SERVICE_RUNNING && r.state != SERVICE_PAUSED) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  r.state = state;
  return ERROR_SUCCESS;
}

DWORD text_bytes(const std::wstring& s) { return static_cast<DWORD>((utf16_length(s) + 1) * 2); }

DWORD config_bytes(const record& r) {
  DWORD n = 64 + text_bytes(r.def.binary_path_name) + text_bytes(r.def.load_order_group) +
            text_bytes(r.def.service_start_name) + text_bytes(r.def.display_name) + 2;
  for (const auto& d : r.def.dependencies) n += text_bytes(d);
  return n;
}

DWORD enum_bytes(const std::vector<enum_service_status>& list) {
  DWORD n = 0;
  for (const auto& e : list) n += 48 + text_bytes(e.service_name) + text_bytes(e.display_name);
  return n;
}

bool matches_state(DWORD state, DWORD filter) {
  bool active = state != SERVICE_STOPPED;
  return (filter & SERVICE_ACTIVE && active) || (filter & SERVICE_INACTIVE && !active);
}

// Dependents of name, those further down first, each once.
void collect_dependents(table& t, const std::wstring& name, std::vector<record*>& out) {
  for (auto& r : t.records) {
    bool depends = std::any_of(r.def.dependencies.begin(), r.def.dependencies.end(),
                               [&](const std::wstring& d) { return same_name(d, name); });
    if (!depends) continue;
    if (std::find(out.begin(), out.end(), &r) != out.end()) continue;
    collect_dependents(t, r.def.name, out);
    if (std::find(out.begin(), out.end(), &r) == out.end()) out.push_back(&r);
  }
}

DWORD start_record(table& t, record& r, int depth, const std::vector<std::wstring>& parameters = {}) {
  refresh(r);
  if (r.def.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (r.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  for (const auto& dep : r.def.dependencies) {
    record* d = t.find(dep);
    if (!d || depth > 16) return ERROR_SERVICE_DEPENDENCY_FAIL;
    DWORD e = start_record(t, *d, depth + 1);
    if (e != ERROR_SUCCESS && e != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  r.exit_code = 0;
  if (r.simulated && r.sim.start_error && r.sim.start_error != ERROR_SERVICE_ALREADY_RUNNING) return r.sim.start_error;
  if (r.simulated) {
    auto steps = r.sim.on_start;
    if (steps.empty()) steps.push_back({0, SERVICE_RUNNING, 0, 0, 0});
    start_script(r, std::move(steps));
    return r.sim.start_error;
  }
  auto argv = process::split_command_line(r.def.binary_path_name);
  if (argv.empty()) return ERROR_FILE_NOT_FOUND;
  process::spawn_options options;
  options.new_session = true;
  // The mark of a process the manager started, and its start parameters.
  options.environment.push_back(std::string(service_mark_variable) + "=" + wide_to_utf8(r.def.name));
  std::string joined;
  for (const auto& p : parameters) joined += (joined.empty() ? "" : "\n") + wide_to_utf8(p);
  options.environment.push_back(std::string(start_parameters_variable) + "=" + joined);
  std::error_code ec;
  fs::create_directories(scm_root() / "logs", ec);
  options.output_file = scm_root() / "logs" / (wide_to_utf8(lower(r.def.name)) + ".log");
  process::child_process child;
  DWORD e = child.spawn(argv, options);
  if (e != ERROR_SUCCESS) return e;
  r.pid = static_cast<DWORD>(child.pid());
  if (!process::read_start_time(r.pid, r.pid_start)) r.pid_start = 0;
  child.detach();
  r.state = SERVICE_RUNNING;
  r.check_point = r.wait_hint = 0;
  return ERROR_SUCCESS;
}

bool check_service(SC_HANDLE h, DWORD needed) {
  if (!h || h->manager) return fail(ERROR_INVALID_HANDLE, false);
  if ((h->access & needed) != needed) return fail(ERROR_ACCESS_DENIED, false);
  return true;
}

// Runs fn on the record of the handle's service inside a locked table.
template <class Fn>
bool with_record(SC_HANDLE h, DWORD needed, Fn fn) {
  if (!check_service(h, needed)) return false;
  table t(h->table_dir);
  record* r = t.find(h->name);
  if (!r) return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
  refresh(*r);
  DWORD e = fn(t, *r);
  t.save();
  if (e != ERROR_SUCCESS) return fail(e, false);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool host_name(const std::wstring& machine) {
  return !machine.empty() && machine != L".." && machine.find_first_of(L"/\\") == std::wstring::npos &&
         machine.find(L'\0') == std::wstring::npos;
}

fs::path remote_dir(const std::wstring& machine) { return scm_root() / "machines" / wide_to_utf8(lower(machine)); }

template <class Fn>
bool edit(const std::wstring& machine, const std::wstring& name, Fn fn) {
  SC_HANDLE m = OpenSCManagerW(machine, SC_MANAGER_ALL_ACCESS);
  if (!m) return false;
  fs::path dir = m->table_dir;
  CloseServiceHandle(m);
  table t(dir);
  record* r = t.find(name);
  if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST, false);
  fn(*r);
  return t.save();
}

}  // namespace

SC_HANDLE OpenSCManagerW(const std::wstring& machine_name, DWORD access) {
  std::wstring machine = bare_machine(machine_name);
  fs::path dir;
  if (is_local(machine)) {
    dir = scm_root() / "local";
  } else {
    // A machine is a host name: one that could name another folder of the
    // tables (a separator, "..") names no machine.
    if (!host_name(machine)) return fail<SC_HANDLE>(RPC_S_SERVER_UNAVAILABLE, nullptr);
    dir = remote_dir(machine);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail<SC_HANDLE>(RPC_S_SERVER_UNAVAILABLE, nullptr);
  }
  auto* h = new sc_handle_data;
  h->manager = true;
  h->table_dir = dir;
  h->access = map_manager_access(access);
  SetLastError(ERROR_SUCCESS);
  return h;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const std::wstring& name, DWORD access) {
  if (!manager || !manager->manager) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if (name.empty()) return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  table t(manager->table_dir);
  record* r = t.find(name);
  if (!r) return fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  if (r->sim.open_error) return fail<SC_HANDLE>(r->sim.open_error, nullptr);
  auto* h = new sc_handle_data;
  h->table_dir = manager->table_dir;
  h->name = r->def.name;
  h->access = map_service_access(access);
  SetLastError(ERROR_SUCCESS);
  return h;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const service_definition& definition, DWORD access) {
  if (!manager || !manager->manager) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  const auto& n = definition.name;
  if (n.empty() || n.size() > 256 || n.find_first_of(L"/\\") != std::wstring::npos)
    return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  {
    table t(manager->table_dir);
    if (t.find(n)) return fail<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);
    record r;
    r.def = definition;
    if (r.def.display_name.empty()) r.def.display_name = n;
    t.records.push_back(r);
    if (!t.save()) return fail<SC_HANDLE>(ERROR_WRITE_FAULT, nullptr);
  }
  auto* h = new sc_handle_data;
  h->table_dir = manager->table_dir;
  h->name = n;
  h->access = map_service_access(access);
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool DeleteService(SC_HANDLE service) {
  if (!check_service(service, DELETE_ACCESS)) return false;
  table t(service->table_dir);
  auto it = std::find_if(t.records.begin(), t.records.end(),
                         [&](const record& r) { return same_name(r.def.name, service->name); });
  if (it == t.records.end()) return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
  t.records.erase(it);
  return t.save();
}

bool CloseServiceHandle(SC_HANDLE handle) {
  if (!handle) return fail(ERROR_INVALID_HANDLE, false);
  delete handle;
  return true;
}

bool QueryServiceConfigW(SC_HANDLE service, service_config* config, DWORD buffer_size, DWORD* bytes_needed) {
  return with_record(service, SERVICE_QUERY_CONFIG, [&](table&, record& r) -> DWORD {
    DWORD need = config_bytes(r);
    if (bytes_needed) *bytes_needed = need;
    if (!config || buffer_size < need) return ERROR_INSUFFICIENT_BUFFER;
    config->service_type = r.def.service_type;
    config->start_type = r.def.start_type;
    config->error_control = r.def.error_control;
    config->binary_path_name = r.def.binary_path_name;
    config->load_order_group = r.def.load_order_group;
    config->tag_id = 0;
    config->dependencies = r.def.dependencies;
    config->service_start_name = r.def.service_start_name;
    config->display_name = r.def.display_name;
    return ERROR_SUCCESS;
  });
}

bool QueryServiceConfig2W(SC_HANDLE service, DWORD info_level, std::wstring* description, DWORD buffer_size,
                          DWORD* bytes_needed) {
  return with_record(service, SERVICE_QUERY_CONFIG, [&](table&, record& r) -> DWORD {
    if (info_level != SERVICE_CONFIG_DESCRIPTION) return ERROR_INVALID_LEVEL;
    if (r.sim.description_error) return r.sim.description_error;
    DWORD need = 8 + (r.def.description.empty() ? 0 : text_bytes(r.def.description));
    if (bytes_needed) *bytes_needed = need;
    if (!description || buffer_size < need) return ERROR_INSUFFICIENT_BUFFER;
    *description = r.def.description;
    return ERROR_SUCCESS;
  });
}

bool ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, const service_failure_actions& actions) {
  return with_record(service, SERVICE_CHANGE_CONFIG, [&](table&, record& r) -> DWORD {
    if (info_level != SERVICE_CONFIG_FAILURE_ACTIONS) return ERROR_INVALID_LEVEL;
    for (const auto& a : actions.actions)
      if (a.type == SC_ACTION_RESTART && !(service->access & SERVICE_START)) return ERROR_ACCESS_DENIED;
    r.failure = actions;
    r.failure.reboot_message.clear();
    r.failure.command.clear();
    return ERROR_SUCCESS;
  });
}

bool QueryServiceConfig2W(SC_HANDLE service, DWORD info_level, service_failure_actions* actions) {
  return with_record(service, SERVICE_QUERY_CONFIG, [&](table&, record& r) -> DWORD {
    if (info_level != SERVICE_CONFIG_FAILURE_ACTIONS) return ERROR_INVALID_LEVEL;
    if (!actions) return ERROR_INVALID_PARAMETER;
    *actions = r.failure;
    return ERROR_SUCCESS;
  });
}

bool ChangeServiceStartType(SC_HANDLE service, DWORD start_type) {
  return with_record(service, SERVICE_CHANGE_CONFIG, [&](table&, record& r) -> DWORD {
    if (start_type > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
    r.def.start_type = start_type;
    return ERROR_SUCCESS;
  });
}

bool EnumServicesStatusW(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         std::vector<enum_service_status>* services, DWORD buffer_size, DWORD* bytes_needed,
                         DWORD* services_returned, DWORD* resume_handle) {
  if (!manager || !manager->manager) return fail(ERROR_INVALID_HANDLE, false);
  if (!(manager->access & SC_MANAGER_ENUMERATE_SERVICE)) return fail(ERROR_ACCESS_DENIED, false);
  if (!service_state || service_state > SERVICE_STATE_ALL) return fail(ERROR_INVALID_PARAMETER, false);
  std::vector<enum_service_status> list;
  {
    table t(manager->table_dir);
    for (auto& r : t.records) refresh(r);
    t.save();
    std::vector<const record*> sorted;
    for (const auto& r : t.records) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(),
              [](const record* a, const record* b) { return lower(a->def.name) < lower(b->def.name); });
    for (const record* r : sorted)
      if ((r->def.service_type & service_type) && matches_state(r->state, service_state))
        list.push_back({r->def.name, r->def.display_name, status_of(*r)});
  }
  DWORD start = resume_handle ? *resume_handle : 0;
  if (start > list.size()) start = static_cast<DWORD>(list.size());
  list.erase(list.begin(), list.begin() + start);
  DWORD need = enum_bytes(list);
  if (bytes_needed) *bytes_needed = need;
  if (services_returned) *services_returned = 0;
  if (!services || buffer_size < need) return fail(ERROR_MORE_DATA, false);
  *services = list;
  if (services_returned) *services_returned = static_cast<DWORD>(list.size());
  if (bytes_needed) *bytes_needed = 0;
  if (resume_handle) *resume_handle = 0;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool EnumDependentServicesW(SC_HANDLE service, DWORD service_state, std::vector<enum_service_status>* services,
                            DWORD buffer_size, DWORD* bytes_needed, DWORD* services_returned) {
  return with_record(service, SERVICE_ENUMERATE_DEPENDENTS, [&](table& t, record& r) -> DWORD {
    std::vector<record*> dependents;
    collect_dependents(t, r.def.name, dependents);
    std::vector<enum_service_status> list;
    for (record* d : dependents) {
      refresh(*d);
      if (matches_state(d->state, service_state)) list.push_back({d->def.name, d->def.display_name, status_of(*d)});
    }
    DWORD need = enum_bytes(list);
    if (bytes_needed) *bytes_needed = need;
    if (services_returned) *services_returned = 0;
    if (list.empty()) return ERROR_SUCCESS;
    if (!services || buffer_size < need) return ERROR_MORE_DATA;
    *services = list;
    if (services_returned) *services_returned = static_cast<DWORD>(list.size());
    return ERROR_SUCCESS;
  });
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  return with_record(service, SERVICE_QUERY_STATUS, [&](table&, record& r) -> DWORD {
    if (!status) return ERROR_INVALID_PARAMETER;
    *status = status_of(r);
    return ERROR_SUCCESS;
  });
}

bool QueryServiceStatusEx(SC_HANDLE service, DWORD info_level, SERVICE_STATUS_PROCESS* status, DWORD buffer_size,
                          DWORD* bytes_needed) {
  return with_record(service, SERVICE_QUERY_STATUS, [&](table&, record& r) -> DWORD {
    if (info_level != SC_STATUS_PROCESS_INFO) return ERROR_INVALID_LEVEL;
    if (bytes_needed) *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
    if (!status || buffer_size < sizeof(SERVICE_STATUS_PROCESS)) return ERROR_INSUFFICIENT_BUFFER;
    *status = {status_of(r), r.state == SERVICE_STOPPED ? 0 : r.pid, 0};
    return ERROR_SUCCESS;
  });
}

bool StartServiceW(SC_HANDLE service) { return StartServiceW(service, {}); }

bool StartServiceW(SC_HANDLE service, const std::vector<std::wstring>& parameters) {
  for (const auto& p : parameters)
    if (p.find(L'\n') != std::wstring::npos) return fail(ERROR_INVALID_PARAMETER, false);
  return with_record(service, SERVICE_START,
                     [&](table& t, record& r) -> DWORD { return start_record(t, r, 0, parameters); });
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_STOP
                 : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                          : SERVICE_PAUSE_CONTINUE;
  return with_record(service, needed, [&](table& t, record& r) -> DWORD {
    DWORD result = ERROR_SUCCESS;
    switch (control) {
      case SERVICE_CONTROL_STOP: {
        if (r.state == SERVICE_STOPPED) {
          result = ERROR_SERVICE_NOT_ACTIVE;
          break;
        }
        if (r.sim.refuse_stop) {
          result = r.sim.refuse_stop;
          break;
        }
        if (r.state != SERVICE_RUNNING && r.state != SERVICE_PAUSED) {
          result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
          break;
        }
        std::vector<record*> dependents;
        collect_dependents(t, r.def.name, dependents);
        bool active = std::any_of(dependents.begin(), dependents.end(), [](record* d) {
          refresh(*d);
          return d->state != SERVICE_STOPPED;
        });
        if (active) {
          result = ERROR_DEPENDENT_SERVICES_RUNNING;
          break;
        }
        if (r.simulated) {
          auto steps = r.sim.on_stop;
          if (steps.empty()) steps.push_back({0, SERVICE_STOPPED, 0, 0, 0});
          start_script(r, std::move(steps));
        } else if (process::request_stop(r.pid)) {
          r.state = SERVICE_STOP_PENDING;
          r.stop_tick = current_clock().tick_ms();
          r.check_point = 1;
          r.wait_hint = stop_wait_hint;
        } else {
          r.state = SERVICE_STOPPED;
          r.pid = 0;
        }
        break;
      }
      case SERVICE_CONTROL_PAUSE:
        result = pause_or_continue(r, SERVICE_PAUSED);
        break;
      case SERVICE_CONTROL_CONTINUE:
        result = pause_or_continue(r, SERVICE_RUNNING);
        break;
      case SERVICE_CONTROL_INTERROGATE:
        if (r.state == SERVICE_STOPPED) result = ERROR_SERVICE_NOT_ACTIVE;
        break;
      default:
        result = ERROR_INVALID_SERVICE_CONTROL;
    }
    if (status) *status = status_of(r);
    return result;
  });
}

bool simulate(const std::wstring& machine, const std::wstring& name, const simulation& how) {
  return edit(machine, name, [&](record& r) {
    r.simulated = true;
    r.sim = how;
  });
}

bool play(const std::wstring& machine, const std::wstring& name, const std::vector<transition_step>& steps) {
  return edit(machine, name, [&](record& r) {
    r.simulated = true;
    start_script(r, steps);
  });
}

void add_remote_machine(const std::wstring& machine) {
  const std::wstring bare = bare_machine(machine);
  if (!host_name(bare)) return;
  std::error_code ec;
  fs::create_directories(remote_dir(bare), ec);
}

}  // namespace platform::scm
