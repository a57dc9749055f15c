#include "tracer/record/build.hpp"

#include <stdexcept>
#include <vector>

#include "tracer/record/analyse.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

const CoreApi* g_core = nullptr;

void Recording::build() {
    if (!pending_) {
        return;
    }
    if (stream_) {
        throw std::runtime_error(
            "a streamed recording builds no tree: write_tree_text() writes it to its file");
    }
    struct Release {
        Recording* self;
        ~Release() { self->release_logs(); }
    } release{this};
    auto seconds = [&](int64_t rel) { return seconds_of_ns(started_.ns + rel); };
    py::dict no_extra;
    py::dict shared_extra;  // every recorded activity shares one empty dictionary
    // The core's handle on each name, interned once per build and given back when it ends: the
    // activities are then opened without hashing their names, and closed as the stack's top.
    struct Handles {
        std::vector<const Name*> of;
        ~Handles() {
            for (const Name* name : of) {
                if (name != nullptr) {
                    g_core->release_name(name);
                }
            }
        }
    } handles{std::vector<const Name*>(g_names.size(), nullptr)};
    auto handle = [&](uint32_t id) {
        if (handles.of[id] == nullptr) {
            handles.of[id] = g_core->intern_name(g_names[id]);
        }
        return handles.of[id];
    };
    // Only the activities the tree keeps are discovered: those it would drop as zero-span
    // leaves are counted, as its finish would count them.
    const auto count = static_cast<uint32_t>(tree_->count);
    for (const auto& log : logs_) {
        if (log->events == 0 || (options_.all_threads && !log->label_kept)) {
            continue;
        }
        if (options_.all_threads &&
            !g_core->discover(*tree_, log->label, seconds(log->attached_rel), shared_extra.ptr())) {
            throw py::error_already_set();
        }
        std::vector<uint64_t*> opened;  // name words, for the matching close
        bool open_next = false;
        int64_t pending_time = 0;
        bool failed = false;
        log->for_each_kept([&](uint64_t* word) {
            if (failed) {
                return;
            }
            if (open_next) {
                open_next = false;
                opened.push_back(word);
                if (*word & kStaysBit) {
                    const Name* name = handle(name_of(*word));
                    failed = name == nullptr ||
                             !g_core->discover_interned(*tree_, name, seconds(pending_time),
                                                        shared_extra.ptr());
                }
                return;
            }
            const auto rel = static_cast<int64_t>(*word >> 1);
            if (*word & 1u) {
                open_next = true;
                pending_time = rel;
            } else if (!opened.empty()) {
                uint64_t* name_word = opened.back();
                opened.pop_back();
                if (*name_word & kStaysBit) {
                    failed = !g_core->finish_top(*tree_, seconds(rel));
                }
            }
        });
        while (!failed && !opened.empty()) {
            uint64_t* name_word = opened.back();
            opened.pop_back();
            if (*name_word & kStaysBit) {
                failed = !g_core->finish_top(*tree_, seconds(log->end_rel));
            }
        }
        if (!failed && options_.all_threads) {
            failed = !g_core->finish(*tree_, log->label, seconds(log->end_rel), no_extra.ptr());
        }
        if (failed) {
            throw py::error_already_set();
        }
    }
    tree_->count = static_cast<int32_t>(count + static_cast<uint32_t>(discovered_));
}

}  // namespace vorel::tracer
