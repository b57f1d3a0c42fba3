// What the dialogs read and change of the program's settings object. Each
// call takes the object's lock; save writes the settings file under it, so
// that saves of two threads never interleave.
#pragma once
#include <string>

namespace bmr {

struct registration_result {
  std::string session_id;
  std::string management;
  std::string client_id;
  std::string machine_id;
  int mode = 0;
};

class dialog_settings {
 public:
  virtual ~dialog_settings() = default;
  virtual std::wstring host_name() = 0;
  virtual void set_host_name(const std::wstring& name) = 0;
  virtual std::string session_id() = 0;
  virtual std::string management() = 0;
  virtual int language_index() = 0;
  virtual void set_language_index(int index) = 0;
  virtual bool is_keep() = 0;
  virtual void set_keep(bool keep) = 0;
  // Writes the settings file.
  virtual bool save() = 0;
  // Writes a settings file of defaults holding only this language, "Keep
  // Settings" cleared; the object itself keeps its values.
  virtual bool save_cleared(int language_index) = 0;
  // A registration the management server returned, or its reset (empty).
  virtual void set_registration(const registration_result& r) = 0;
  virtual void clear_registration() = 0;
};

}  // namespace bmr
