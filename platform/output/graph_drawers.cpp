// Graphs drawn on threads of their own while the step goes on: a graph's
// drawing reads only the request and its data objects, closed and no longer
// changing, so the graphs of a step are drawn independently of one another
// and each comes out the same bytes whatever the thread that draws it.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/large_pages.h"
#include "platform/output/graph_scene.h"

namespace kov::graph {

namespace {

// Two drawing threads at most beside the step's own: PLOTS=ALL's panel of a
// million points takes one while the leverage, influence, residual and fit
// plots take the other (wall 0.86 to 0.76 s at best, the same CPU, peak 8 MB
// more); drawings of a million points at once each hold their sorted columns
// and SVG text while the step fills its next data objects, so not more.
constexpr int kMostDrawingThreads = 2;

// Threads started as drawings queue, up to the count asked for, and parked
// for the life of the process (a step starts none once earlier steps have).
class Drawers {
 public:
  // False when no thread can run the job (none could be started).
  bool run(std::function<void()>& job, int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_ <= jobs_.size() && started_ < std::min(threads - 1, kMostDrawingThreads)) {
      try {
        std::thread([this] { work(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        if (started_ == 0) return false;
      }
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

 private:
  void work() {
    // Blocks this thread gives back (sorted columns) are unmapped at once:
    // the step's data objects, made while it draws, would not take them.
    unmap_huge_pages_at_once_on_this_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next one starts
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  int started_ = 0;
};

// Never destroyed: its threads stay parked on it while the process ends.
Drawers& drawers() {
  static Drawers* d = new Drawers;
  return *d;
}

}  // namespace

std::shared_future<std::string> graph_svg_drawn(std::shared_ptr<const Graph> request, int threads,
                                                std::function<void(std::string&)> then) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> svg = promise->get_future().share();
  std::function<void()> job = [request, promise, then = std::move(then)]() mutable {
    try {
      std::string drawn = draw_graph(*request);
      if (then) then(drawn);
      promise->set_value(std::move(drawn));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    request.reset();  // its data objects may go before the drawing is read
  };
  if (threads <= 1 || !drawers().run(job, threads)) job();
  return svg;
}

}  // namespace kov::graph
