// Graphs drawn on threads of their own while the step goes on: a graph's
// drawing reads only the request and its data objects, closed and no longer
// changing, so the graphs of a step are drawn independently of one another
// and each comes out the same bytes whatever the thread that draws it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/core/thread_group.h"
#include "platform/output/graph_scene.h"

namespace kov::graph {

namespace {

// Two drawing threads at most beside the step's own: PLOTS=ALL's panel of a
// million points takes one while the leverage, influence, residual and fit
// plots take the other; drawings of a million points at once each hold their
// sorted columns and SVG text while the step fills its next data objects, so
// not more.
constexpr int kMostDrawingThreads = 2;

// What the drawings waiting for a thread may hold: their requests, with the
// rows of their data objects, which nothing else holds once their BY group
// has ended. A step that fits its groups faster than the threads draw them
// waits when the queue would pass this, so that a run of many groups holds
// a bounded backlog, not every group's drawings.
constexpr std::size_t kBacklogLimit = std::size_t{4} << 20;

std::size_t text_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

std::size_t by_bytes(const ByValues& values) {
  std::size_t n = values.capacity() * sizeof(ByPair);
  for (const ByPair& p : values) {
    n += text_bytes(p.name);
    if (const auto* t = std::get_if<std::string>(&p.value)) n += text_bytes(*t);
  }
  return n;
}

// A data object as a drawing holds it, about: its texts, columns and rows.
std::size_t table_bytes(const Table& t) {
  std::size_t n = sizeof(Table) + text_bytes(t.name) + text_bytes(t.label) + text_bytes(t.template_path) +
                  text_bytes(t.footnote) + text_bytes(t.note) + text_bytes(t.by_line) + by_bytes(t.by_values) +
                  text_bytes(t.data_id) + t.columns.capacity() * sizeof(Column) +
                  t.dynamics.capacity() * sizeof(t.dynamics[0]) + t.rows.bytes();
  for (const Column& c : t.columns)
    n += text_bytes(c.name) + text_bytes(c.label) + text_bytes(c.template_column) + text_bytes(c.format_name) +
         text_bytes(c.dynamic_name) + text_bytes(c.dynamic_value) + text_bytes(c.source_label);
  for (const auto& [name, value] : t.dynamics) n += text_bytes(name) + text_bytes(value);
  return n;
}

// A graph request as a drawing holds it, its data objects apart; with the
// job, its promise and the drawing's shared state.
std::size_t request_bytes(const Graph& g) {
  std::size_t n = sizeof(Graph) + 256 + text_bytes(g.name) + text_bytes(g.template_path) + text_bytes(g.label) +
                  text_bytes(g.sublabel) + text_bytes(g.by_line) + by_bytes(g.by_values) + text_bytes(g.group) +
                  text_bytes(g.group_label) + g.data.capacity() * sizeof(g.data[0]) +
                  g.dynamics.capacity() * sizeof(g.dynamics[0]);
  for (const auto& [name, value] : g.dynamics) n += text_bytes(name) + text_bytes(value.text);
  return n;
}

// Threads started as drawings queue, up to the count asked for, and parked
// for the life of the process (a step starts none once earlier steps have).
class Drawers {
 public:
  // False when no thread can run the job (none could be started), with
  // `job` left to the caller; a failure to queue it (memory) is thrown,
  // with `job` left too: the caller draws it then. Waits
  // while the queue, with this drawing, would hold more than the limit (a
  // drawing whose data alone passes it waits for an empty queue), unless
  // its data objects are all queued already: the other graphs of a group
  // join its first, so that the graphs of one large data object do not
  // wait for one another.
  bool run(std::function<void()>& job, const Graph& request, int threads) {
    // Measured before the lock: the drawing threads read the same objects.
    const std::size_t own = request_bytes(request);
    std::vector<std::pair<const Table*, std::size_t>> data;
    for (const auto& t : request.data)
      if (t != nullptr && std::none_of(data.begin(), data.end(), [&](const auto& d) { return d.first == t.get(); }))
        data.emplace_back(t.get(), table_bytes(*t));
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_ <= jobs_.size() && started_ < std::min(threads - 1, kMostDrawingThreads)) {
      // A thread that cannot start (its stack or its state cannot be had
      // under a memory limit): the drawings go to those there are, or to
      // the caller.
      if (threads_.start(1, [this] { work(); }) == 1) ++started_;
      else if (started_ == 0) return false;
    }
    // A data object that a queued drawing holds already counts once.
    const auto added = [&] {
      std::size_t n = own;
      for (const auto& [table, bytes] : data)
        if (tables_.find(table) == tables_.end()) n += bytes;
      return n;
    };
    const bool joins = !data.empty() && std::all_of(data.begin(), data.end(), [&](const auto& d) {
      return tables_.find(d.first) != tables_.end();
    });
    if (!jobs_.empty() && !joins && queued_bytes_ + added() > limit_) {
      ++waits_;
      if (wait_hook_) {
        const std::function<void()> hook = wait_hook_;
        lock.unlock();
        hook();
        lock.lock();
      }
      taken_.wait(lock, [&] { return jobs_.empty() || queued_bytes_ + added() <= limit_; });
    }
    // The job itself is taken once nothing can fail: until then a failure
    // leaves it to the caller.
    Job queued{{}, own, {}};
    queued.tables.reserve(data.size());
    for (const auto& d : data) queued.tables.push_back(d.first);
    jobs_.push_back(std::move(queued));
    std::size_t counted = 0;
    try {
      for (const auto& [table, bytes] : data) {
        auto [it, fresh] = tables_.try_emplace(table, Held{bytes, 0});
        ++it->second.drawings;
        ++counted;
        if (fresh) queued_bytes_ += bytes;
      }
    } catch (...) {
      // Not queued after all: what was counted of it is taken back.
      for (std::size_t k = 0; k < counted; ++k) release(data[k].first);
      jobs_.pop_back();
      throw;
    }
    jobs_.back().draw = std::move(job);
    queued_bytes_ += own;
    most_bytes_ = std::max(most_bytes_, queued_bytes_);
    ready_.notify_one();
    return true;
  }

  DrawingBacklog backlog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {queued_bytes_, most_bytes_, waits_};
  }
  void set_limit(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = bytes > 0 ? bytes : kBacklogLimit;
    most_bytes_ = queued_bytes_;
    waits_ = 0;
  }
  void hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    ready_.notify_all();
  }
  void set_wait_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    wait_hook_ = std::move(hook);
  }

 private:
  struct Job {
    std::function<void()> draw;
    std::size_t bytes = 0;             // the request's own
    std::vector<const Table*> tables;  // its data objects
  };
  struct Held {
    std::size_t bytes = 0;
    int drawings = 0;  // the queued drawings that hold it
  };

  // A queued drawing that held `t` no longer does.
  void release(const Table* t) {
    auto it = tables_.find(t);
    if (--it->second.drawings > 0) return;
    queued_bytes_ -= it->second.bytes;
    tables_.erase(it);
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty() && !held_; });
      --idle_;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Taken: what it holds is no longer the queue's.
      queued_bytes_ -= job.bytes;
      for (const Table* t : job.tables) release(t);
      taken_.notify_all();
      lock.unlock();
      job.draw();
      job = Job{};  // what the job holds goes before the next one starts
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, taken_;
  std::deque<Job> jobs_;
  std::unordered_map<const Table*, Held> tables_;  // the data objects of the queued drawings
  std::size_t queued_bytes_ = 0, most_bytes_ = 0, limit_ = kBacklogLimit;
  std::int64_t waits_ = 0;
  bool held_ = false;
  std::function<void()> wait_hook_;
  size_t idle_ = 0;
  int started_ = 0;
  ThreadGroup threads_{kDrawingStackBytes};  // parked for the life of the process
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
  const Graph& graph = *request;
  std::function<void()> job = [request, promise, threads, then = std::move(then)]() mutable {
    try {
      std::string drawn = draw_graph(*request, threads);
      if (then) then(drawn);
      promise->set_value(std::move(drawn));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    request.reset();  // its data objects may go before the drawing is read
  };
  // Drawn on the caller when no drawing thread takes it: with one thread,
  // without a thread that could start, or without the memory to queue it.
  bool queued = false;
  if (threads > 1) try {
      queued = drawers().run(job, graph, threads);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {}
  if (!queued) job();
  return svg;
}

DrawingBacklog drawing_backlog() { return drawers().backlog(); }
void set_drawing_backlog_limit(std::size_t bytes) { drawers().set_limit(bytes); }
void hold_drawings(bool held) { drawers().hold(held); }
void set_drawing_wait_hook(std::function<void()> hook) { drawers().set_wait_hook(std::move(hook)); }

}  // namespace kov::graph
