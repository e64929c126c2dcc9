/*
 * Cuts each group's rows into bounded ranges and packs consecutive ranges into tasks. A counting
 * pass first predicts the items and bounds the tasks, so memory is checked before the manifest is
 * filled. The packing pass then feeds channels 1, 3 and 2 through one Packer and closes the open
 * task after each channel, so no task mixes channels. Tasks point to items by index, so the item
 * order has to stay fixed. Arguments must be checked first, because both passes divide by the cost
 * and read adj_offsets without tests.
 */
#include "gpu_helpers/mini_task_manifest.hpp"

#include <algorithm>
#include <string>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "gpu_helpers/progress_log.hpp"
#include "gpu_helpers/size_limits.hpp"

namespace velnor_core {

namespace {

// Division rounded up, written without size + cost - 1, which could overflow. Size 10 at cost 4
// gives 2 + 1 = 3, matching the ranges of 4, 4 and 2 rows that Packer::unit cuts.
std::int64_t pieces(std::int64_t size, std::int64_t cost) {
    return size <= 0 ? 0 : size / cost + (size % cost != 0);
}

// Items are appended to one list; the open task is the list's tail from
// open_first_, and closing it records its range and cost.
class Packer {
public:
    // The cap is T plus half of T rounded down: 15 for T = 10. The manifest is held by reference
    // and must outlive the packer. Its item list must start empty, since the first task is taken
    // to begin at item 0.
    Packer(std::int64_t target, MiniTaskManifest& out)
        : target_(target), cap_(sat_add(target, target / 2)), out_(out) {}

    // A unit of `size` rows, cut into ranges of at most T rows; returns the
    // number of items.
    std::int64_t unit(std::uint8_t ch, std::int32_t gid, std::int32_t adj, std::int64_t size) {
        std::int64_t items = 0;
        for (std::int64_t rs = 0; rs < size; ++items) {
            // Testing the remaining rows avoids overflow in rs + target_. Size 25 with T = 10
            // gives 0..10, 10..20 and 20..25; size 0 emits nothing.
            const std::int64_t re = size - rs > target_ ? rs + target_ : size;
            emit(ManifestItem{ch, gid, adj, rs, re});
            rs = re;
        }
        return items;
    }

    void close() {
        const std::int64_t end = static_cast<std::int64_t>(out_.items.size());
        // With no open items this does nothing, so it can be called at the end of a channel that
        // was empty or whose last task has just closed.
        if (end == open_first_) return;
        out_.tasks.push_back(MiniTask{open_first_, end, open_cost_});
        open_first_ = end;
        open_cost_ = 0;
    }

private:
    // With T = 10 and cap 15, an open cost of 8 accepts a 7-row item, reaches 15 and closes. An
    // 8-row item would make 16, so the open task closes at 8 and the item starts the next one.
    void emit(const ManifestItem& item) {
        const std::int64_t c = item.re - item.rs;
        out_.total_cost = sat_add(out_.total_cost, c);
        // This has to happen before the push, or the new item would fall inside the old task's
        // range. An item has at most T rows, so it fits the fresh task.
        if (static_cast<std::int64_t>(out_.items.size()) > open_first_ &&
            sat_add(open_cost_, c) > cap_)
            close();
        out_.items.push_back(item);
        open_cost_ = sat_add(open_cost_, c);
        if (open_cost_ >= target_) close();
    }

    std::int64_t target_;
    std::int64_t cap_;
    MiniTaskManifest& out_;
    std::int64_t open_first_ = 0;
    std::int64_t open_cost_ = 0;
};

}  // namespace

void check_manifest_arguments(ConstSpan<std::int64_t> alpha_sizes,
                              ConstSpan<std::int64_t> beta_sizes,
                              ConstSpan<std::int64_t> adj_offsets, ConstSpan<std::int32_t> adj_list,
                              std::int64_t mini_task_cost) {
    if (mini_task_cost < 1) argument_error("mini_task_cost must be positive");
    check_entries_at_least(alpha_sizes, 0, "alpha_sizes", "group sizes must not be negative");
    check_entries_at_least(beta_sizes, 0, "beta_sizes", "group sizes must not be negative");
    // Row i ends at entry i + 1, so the last group needs one entry more than there are groups.
    if (adj_offsets.size() < alpha_sizes.size() + 1)
        argument_error("adj_offsets must hold len(alpha_sizes) + 1 = " +
                       std::to_string(alpha_sizes.size() + 1) + " entries, got " +
                       std::to_string(adj_offsets.size()));
    const std::int64_t list_size = static_cast<std::int64_t>(adj_list.size());
    for (std::size_t i = 0; i < alpha_sizes.size(); ++i) {
        const std::int64_t begin = adj_offsets[i], end = adj_offsets[i + 1];
        // The packing reads no neighbours for an empty group or an empty or reversed range, so
        // those offsets may point anywhere.
        if (alpha_sizes[i] == 0 || end <= begin) continue;
        if (begin < 0 || end > list_size)
            argument_error("adj_offsets[" + std::to_string(i) + "..." + std::to_string(i + 1) +
                           "] = " + std::to_string(begin) + ".." + std::to_string(end) +
                           " lies outside adj_list of " + std::to_string(list_size) + " entries");
    }
}

namespace {

struct ManifestSize {
    std::int64_t items = 0;
    std::int64_t rows = 0;  // the total cost
};

// Gets the totals without reading adj_list, since each neighbour repeats the whole alpha group as
// one unit. An alpha group of 10 rows with T = 4 and 3 neighbours adds 3 items and 10 rows for
// channel 1, then 9 items and 30 rows for channel 2.
ManifestSize manifest_size(ConstSpan<std::int64_t> alpha_sizes, ConstSpan<std::int64_t> beta_sizes,
                           ConstSpan<std::int64_t> adj_offsets, std::int64_t mini_task_cost) {
    ManifestSize size;
    auto add = [&](std::int64_t group_size, std::int64_t times) {
        if (group_size <= 0 || times <= 0) return;
        size.items = sat_add(size.items, sat_mul(times, pieces(group_size, mini_task_cost)));
        size.rows = sat_add(size.rows, sat_mul(times, group_size));
    };
    for (std::int64_t s : alpha_sizes) add(s, 1);
    for (std::int64_t s : beta_sizes) add(s, 1);
    for (std::size_t i = 0; i < alpha_sizes.size(); ++i)
        add(alpha_sizes[i], adj_offsets[i + 1] - adj_offsets[i]);
    return size;
}

// Most tasks the packing can close: every task but the last of a channel
// holds more than cap - T >= T/2 rows (it reached T, or the next item of at
// most T rows would have passed the cap).
std::int64_t task_bound(const ManifestSize& size, std::int64_t T) {
    // The 3 allows for one short last task in each channel. For 100 rows and T = 10 the bound is
    // 100 / 6 + 3 = 19, or the item count if that is lower, as a task holds at least one item.
    return std::min(size.items, sat_add(size.rows / (T / 2 + 1), std::int64_t(3)));
}

}  // namespace

// Saturates, so a huge count still fails a memory check. 10 items in 2 tasks come to 250 + 3072 =
// 3322 bytes.
std::size_t manifest_result_bytes(std::size_t items, std::size_t tasks) {
    // One item's entries in the five arrays (ch, gid, adj, rs, re); one
    // task's dict, array objects, cost and list slot (about 1.47 kB measured).
    constexpr std::size_t kItemArrayBytes = 1 + 4 + 4 + 8 + 8;
    constexpr std::size_t kTaskResultBytes = 1536;
    return sat_add(sat_mul(items, kItemArrayBytes), sat_mul(tasks, kTaskResultBytes));
}

std::int64_t manifest_item_count(ConstSpan<std::int64_t> alpha_sizes,
                                 ConstSpan<std::int64_t> beta_sizes,
                                 ConstSpan<std::int64_t> adj_offsets, std::int64_t mini_task_cost) {
    return manifest_size(alpha_sizes, beta_sizes, adj_offsets, mini_task_cost).items;
}

MiniTaskManifest manifest_cpp(ConstSpan<std::int64_t> alpha_sizes,
                              ConstSpan<std::int64_t> beta_sizes,
                              ConstSpan<std::int64_t> adj_offsets, ConstSpan<std::int32_t> adj_list,
                              std::int64_t mini_task_cost, bool verbose) {
    const std::int64_t n_alpha = static_cast<std::int64_t>(alpha_sizes.size());
    const std::int64_t n_beta = static_cast<std::int64_t>(beta_sizes.size());
    // Items store group numbers as int32, so the counts are checked before the casts below.
    check_manifest_group_counts(n_alpha, n_beta);
    const ProgressLog log("manifest_cpp", verbose);
    const std::int64_t T = mini_task_cost;
    const ManifestSize size = manifest_size(alpha_sizes, beta_sizes, adj_offsets, T);
    const std::size_t items = static_cast<std::size_t>(size.items);
    const std::size_t tasks = static_cast<std::size_t>(task_bound(size, T));
    // Covers the manifest's own storage plus the Python result, using the upper bound for the
    // tasks because their exact number is known only after packing.
    require_memory(sat_add(sat_add(sat_mul(items, sizeof(ManifestItem)),
                                   sat_mul(tasks, sizeof(MiniTask))),
                           manifest_result_bytes(items, tasks)),
                   "the mini-task manifest (" + std::to_string(items) + " items, up to " +
                       std::to_string(tasks) + " tasks)");

    MiniTaskManifest out;
    // The predicted count equals what the packing emits, so appending does not reallocate.
    out.items.reserve(items);
    Packer packer(T, out);
    for (std::int64_t g = 0; g < n_alpha; ++g)
        packer.unit(1, static_cast<std::int32_t>(g), -1, alpha_sizes[g]);
    // Closing here keeps channel 3 out of the last channel 1 task and makes the task count final
    // for this channel. The later channel counts are differences of the running total.
    packer.close();
    out.n_mt_ch1 = static_cast<std::int64_t>(out.tasks.size());
    for (std::int64_t g = 0; g < n_beta; ++g)
        packer.unit(3, static_cast<std::int32_t>(g), -1, beta_sizes[g]);
    packer.close();
    out.n_mt_ch3 = static_cast<std::int64_t>(out.tasks.size()) - out.n_mt_ch1;
    for (std::int64_t i = 0; i < n_alpha; ++i) {
        if (alpha_sizes[i] == 0) continue;
        // unit returns the number of ranges, so n_atoms_ch2 counts items and not group pairs: a
        // group cut into 3 ranges with 2 neighbours adds 6.
        for (std::int64_t k = adj_offsets[i]; k < adj_offsets[i + 1]; ++k)
            out.n_atoms_ch2 += packer.unit(2, static_cast<std::int32_t>(i), adj_list[k], alpha_sizes[i]);
        if (i > 0 && i % 200000 == 0)
            log.line("ch2 atoms: %lld/%lld alpha groups", static_cast<long long>(i),
                     static_cast<long long>(n_alpha));
    }
    packer.close();
    out.n_mt_ch2 = static_cast<std::int64_t>(out.tasks.size()) - out.n_mt_ch1 - out.n_mt_ch3;
    if (log.verbose()) {
        const std::int64_t n_items = static_cast<std::int64_t>(out.items.size());
        log.line("%lld mini-tasks (ch1=%lld, ch3=%lld, ch2=%lld), %lld items",
                 static_cast<long long>(out.tasks.size()), static_cast<long long>(out.n_mt_ch1),
                 static_cast<long long>(out.n_mt_ch3), static_cast<long long>(out.n_mt_ch2),
                 static_cast<long long>(n_items));
    }
    return out;
}

}  // namespace velnor_core
