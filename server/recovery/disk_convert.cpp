#include "server/recovery/disk_convert.hpp"

#include <mutex>

#include "common/conversion/disk_convert.hpp"
#include "server/recovery/recovery_job.hpp"

namespace server {

namespace {

std::mutex maker_lock;
disk_convert::maker& current_maker() {
  static disk_convert::maker m;
  return m;
}

// The conversion's converter over the recovery job and its disk recovery.
class job_converter final : public disk_convert,
                            private conversion::conversion_job,
                            private conversion::conversion_disks {
 public:
  job_converter(recovery_job& job, const cloud::quill::recovery_job_create_detail& detail,
                std::shared_ptr<disk_recovery> recovery)
      : job(job), detail(detail), recovery(std::move(recovery)) {}

  bool make() {
    inner = conversion::disk_convert::create(*this, detail, *this);
    return static_cast<bool>(inner);
  }
  bool locate() override { return inner->locate(); }
  bool convert() override { return inner->convert(); }

 private:
  bool is_interrupted() const override { return job.is_interrupted(); }
  void record_message(std::int32_t type, const std::string& format, const std::vector<std::string>& args) override {
    job.record_message(type, message_format(format, args));
  }
  conversion::system_facts get_system_facts() const override {
    const auto f = job.get_system_facts();
    return {f.boot, f.platform, f.arch, f.name, f.windows_update};
  }
  void set_system_facts(const conversion::system_facts& f) override {
    job.set_system_facts({f.boot, f.platform, f.arch, f.name, f.windows_update});
  }
  void save_recovery_status() override { job.save_job_status(); }
  std::wstring post_script_path() const override { return job.get_post_script_file(); }
  void set_gpt_to_mbr() override {
    detail.__set_gpt_to_mbr(true);
    job.set_gpt_to_mbr();
  }
  std::uint32_t get_target_disk_number(const std::string& name) const override {
    const std::int32_t n = recovery ? recovery->disk_number(name) : -1;
    return n < 0 ? no_disk : static_cast<std::uint32_t>(n);
  }

  recovery_job& job;
  cloud::quill::recovery_job_create_detail detail;  // the converter borrows it
  std::shared_ptr<disk_recovery> recovery;
  std::shared_ptr<conversion::disk_convert> inner;
};

std::shared_ptr<disk_convert> make_job_converter(recovery_job& job,
                                                 const cloud::quill::recovery_job_create_detail& detail,
                                                 std::shared_ptr<disk_recovery> recovery) {
  auto converter = std::make_shared<job_converter>(job, detail, std::move(recovery));
  return converter->make() ? converter : nullptr;
}

}  // namespace

std::shared_ptr<disk_convert> disk_convert::create(recovery_job& job,
                                                   const cloud::quill::recovery_job_create_detail& detail,
                                                   std::shared_ptr<disk_recovery> recovery) {
  maker make;
  {
    std::lock_guard g(maker_lock);
    make = current_maker();
  }
  return make ? make(job, detail, std::move(recovery)) : make_job_converter(job, detail, std::move(recovery));
}

void disk_convert::set_maker(maker make) {
  std::lock_guard g(maker_lock);
  current_maker() = std::move(make);
}

}  // namespace server
