#include "platform/process/command_line.hpp"

namespace platform::process {

namespace {
bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }
}  // namespace

std::vector<std::wstring> split_command_line(const std::wstring& command_line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  const std::size_t n = command_line.size();
  while (i < n && is_blank(command_line[i])) ++i;
  if (i >= n) return args;

  // The program: quotes group, nothing is escaped.
  std::wstring program;
  bool quoted = false;
  for (; i < n; ++i) {
    wchar_t c = command_line[i];
    if (c == L'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && is_blank(c)) break;
    program += c;
  }
  args.push_back(program);

  for (;;) {
    while (i < n && is_blank(command_line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    quoted = false;
    while (i < n) {
      wchar_t c = command_line[i];
      if (c == L'\\') {
        std::size_t count = 0;
        while (i < n && command_line[i] == L'\\') ++count, ++i;
        if (i < n && command_line[i] == L'"') {
          arg.append(count / 2, L'\\');
          if (count % 2 == 1) {
            arg += L'"';
            ++i;
          }
          // An even count leaves the quote to be read as a grouping quote.
        } else {
          arg.append(count, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && command_line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring quote_program(const std::wstring& program) {
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring::npos) return program;
  return L"\"" + program + L"\"";
}

std::wstring make_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring line = quote_program(program);
  for (const auto& a : arguments) {
    line += L' ';
    line += quote_argument(a);
  }
  return line;
}

}  // namespace platform::process
