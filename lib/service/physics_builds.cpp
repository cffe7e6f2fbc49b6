/*
 * Runs shape builds on worker threads fed from one first-in, first-out queue. A build moves from
 * the queue to the running list, so the destructor can reach waiting and running builds alike to
 * cancel them. The mutex guards both lists and the stop flag, but is free while shapes are made.
 */
#include "service/physics_builds.hpp"

#include <algorithm>
#include <utility>

namespace kvo::world_service {

ShapeCrew::ShapeCrew(int threads, std::function<void()> probe) : probe_(std::move(probe)) {
    // A count of 0 or -3 gives one worker; with none, queued builds would never run.
    const int n = std::max(1, threads);
    threads_.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) threads_.emplace_back([this] { work(); });
}

ShapeCrew::~ShapeCrew() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        for (const auto& b : queue_) b->cancel.request_stop();
        for (const auto& b : running_) b->cancel.request_stop();
    }
    // The lock is released before the joins, since a worker finishing a build takes it again.
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ShapeCrew::start(std::shared_ptr<ShapeBuild> build) {
    {
        MutexLock lock(mutex_);
        queue_.push_back(std::move(build));
    }
    wake_.notify_one();
}

void ShapeCrew::work() {
    for (;;) {
        std::shared_ptr<ShapeBuild> b;
        {
            MutexLock lock(mutex_);
            while (!stopping_ && queue_.empty()) wake_.wait(lock);
            if (stopping_) return;
            b = std::move(queue_.front());
            queue_.pop_front();
            if (!b->cancel.stop_requested()) running_.push_back(b);
        }
        if (!b->cancel.stop_requested()) {
            try {
                // Inside the try, so a throwing probe becomes the build's error.
                if (probe_) probe_();
                b->shapes = world_physics::BodyWorld::make_shapes(b->spec, b->cancel.get_token());
            } catch (...) {
                b->shapes = nullptr;
                b->error = std::current_exception();
            }
            // The planes can be large; only the rest of the description is needed now.
            std::vector<std::vector<Plane>>().swap(b->spec.pieces);
            std::vector<std::vector<std::array<double, 3>>>().swap(b->spec.hulls);
            MutexLock lock(mutex_);
            // A stop request cannot be withdrawn, so a build made here was listed above and is
            // found.
            running_.erase(std::find(running_.begin(), running_.end(), b));
        }
        b->done.store(true, std::memory_order_release);
    }
}

}  // namespace kvo::world_service
