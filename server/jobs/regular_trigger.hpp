// The one trigger of a server job: each usable entry of the job's schedule
// (its create detail's job_trigger list) becomes a sub-trigger, a one-time
// or a periodic one, and the regular trigger answers the scheduler by
// combining them.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <vector>

#include "quill_types.h"
#include "tessel/common/trigger.hpp"

namespace server {

class regular_trigger : public virtual tessel::trigger {
 public:
  // origin: the grid origin of every periodic entry; last_leave and
  // last_enter: the job's last run (not set when it never ran).
  regular_trigger(boost::posix_time::ptime origin, boost::posix_time::ptime last_leave,
                  boost::posix_time::ptime last_enter, const std::vector<cloud::quill::job_trigger>& entries);
  // Keeps a clone of each sub-trigger.
  explicit regular_trigger(const std::vector<std::shared_ptr<tessel::trigger>>& subs);

  std::shared_ptr<tessel::trigger> clone() const override;
  bool is_valid() const override;
  bool is_due(const boost::posix_time::ptime& now, const boost::posix_time::ptime& after) const override;
  boost::posix_time::ptime get_next_time(const boost::posix_time::ptime& after) const override;
  boost::posix_time::ptime set_latest_time(boost::posix_time::ptime t) override;
  void mark_fired(boost::posix_time::ptime t) override;

  const std::vector<std::shared_ptr<tessel::trigger>>& get_sub_triggers() const { return subs_; }

 private:
  void init_base(boost::posix_time::ptime origin);
  std::vector<std::shared_ptr<tessel::trigger>> subs_;
};

}  // namespace server
