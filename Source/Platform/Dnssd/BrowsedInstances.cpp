// The instances a browse keeps while their records live, and the refresh queries that keep them.
#include "Platform/Dnssd/BrowsedInstances.h"

#include <algorithm>

namespace Platform::Dnssd {
namespace {

// RFC 6762 5.2: refresh queries at 80, 85, 90 and 95 % of a record's lifetime, each with up
// to 2 % added at random so that the hosts of a link do not all ask at once.
constexpr int kRefreshes = 4;
constexpr double kFirstRefresh = 0.80;
constexpr double kRefreshStep = 0.05;
// Smaller than the step, so the four windows never overlap: 80 to 82 %, 85 to 87 %, 90 to 92 %, 95
// to 97 %. The last one still leaves about 3 % of the lifetime for an answer.
constexpr double kRefreshSpread = 0.02;

// Type and name are enough: TakeDue builds its questions with the same class and flag.
bool SameQuestion(const DnsQuestion& a, const DnsQuestion& b) {
    return a.type == b.type && SameName(a.name, b.name);
}

}  // namespace

// A limit of 0 is raised to 1, so GiveWay, called only when the limit is reached, finds at least
// one instance to give up.
BrowsedInstances::BrowsedInstances(DnsName serviceType, std::size_t limit)
    : serviceType_(std::move(serviceType)),
      limit_(std::max<std::size_t>(1, limit)),
      random_(std::random_device{}()) {}

BrowsedInstances::Key BrowsedInstances::KeyOf(const DnsName& name, std::uint32_t ifIndex,
                                              const Ipv6Address& source) {
    std::string text;
    for (const std::string& label : name) {
        // The length before each label keeps different splits apart: "ab","c" and "a","bc" would
        // otherwise both give "abc". Only A to Z are folded; other bytes stay as they are.
        text.push_back(static_cast<char>(label.size()));
        for (const char c : label)
            text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return {ifIndex, source, std::move(text)};
}

BrowsedInstances::Instances::iterator BrowsedInstances::Find(const DnsName& name, std::uint32_t ifIndex,
                                                             const Ipv6Address& source) {
    const auto found = index_.find(KeyOf(name, ifIndex, source));
    return found == index_.end() ? instances_.end() : found->second;
}

// The counter and the index go first because both are looked up through the list element, which
// the last step destroys. A sender's entry goes with its last instance, so perSource_ holds only
// senders that have something kept. Returns the following instance, which lets TakeDue erase while
// it walks the list.
BrowsedInstances::Instances::iterator BrowsedInstances::Erase(Instances::iterator instance) {
    const auto count = perSource_.find(instance->source);
    if (count != perSource_.end() && --count->second == 0) perSource_.erase(count);
    index_.erase(instance->key);
    return instances_.erase(instance);
}

// The heard time and TTL must be set before PlanRefresh, which computes from them. Resetting the
// count starts the record again at its 80 % query.
void BrowsedInstances::Renew(Lifetime& lifetime, std::uint32_t ttl, Clock::time_point now) {
    lifetime.heard = now;
    lifetime.ttl = std::chrono::seconds(ttl);
    lifetime.refreshes = 0;
    PlanRefresh(lifetime);
}

void BrowsedInstances::Plan(const Lifetime& lifetime) {
    const Clock::time_point when = std::min(lifetime.End(), lifetime.nextRefresh);
    if (!nextDue_ || when < *nextDue_) nextDue_ = when;
}

void BrowsedInstances::PlanRefresh(Lifetime& lifetime) {
    if (lifetime.refreshes >= kRefreshes) {
        // With no query left, the far-future time makes Plan pick the record's end.
        lifetime.nextRefresh = Clock::time_point::max();
        Plan(lifetime);
        return;
    }
    std::uniform_real_distribution<double> spread(0.0, kRefreshSpread);
    // For a TTL of 120 s, the first query falls 96 to 98.4 s after the record was heard and the
    // fourth 114 to 116.4 s after.
    const double share = kFirstRefresh + kRefreshStep * lifetime.refreshes + spread(random_);
    lifetime.nextRefresh =
        lifetime.heard +
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, Clock::period>(static_cast<double>(lifetime.ttl.count()) * share));
    Plan(lifetime);
}

std::vector<BrowsedInstances::Gone> BrowsedInstances::Heard(const DnsResource& record, std::uint32_t ifIndex,
                                                            const Ipv6Address& source,
                                                            Clock::time_point now) {
    std::vector<Gone> gone;
    if (record.type == kTypePtr && SameName(record.name, serviceType_)) {
        const auto found = Find(record.ptr, ifIndex, source);
        if (record.ttl == 0) {
            if (found != instances_.end()) Erase(found);
        } else if (found != instances_.end()) {
            Renew(found->ptr, record.ttl, now);
        } else {
            // Room is made before the newcomer is added, so the search for a victim can't choose
            // it.
            if (instances_.size() >= limit_) {
                if (auto given = GiveWay(source)) gone.push_back(std::move(*given));
            }
            Instance instance;
            instance.key = KeyOf(record.ptr, ifIndex, source);
            instance.name = record.ptr;
            instance.ifIndex = ifIndex;
            instance.source = source;
            instance.firstHeard = now;
            Renew(instance.ptr, record.ttl, now);
            instances_.push_back(std::move(instance));
            // List iterators stay valid while other instances come and go, so the index can hold
            // them until Erase removes both.
            index_[instances_.back().key] = std::prev(instances_.end());
            ++perSource_[source];
        }
        return gone;
    }
    if (record.type != kTypeSrv && record.type != kTypeTxt) {
        return gone;
    }
    // SRV and TXT records carry the instance's name as their own, where a PTR record carries it as
    // its data. They never create an instance: one passed in before its PTR record is dropped.
    const auto found = Find(record.name, ifIndex, source);
    if (found == instances_.end()) {
        return gone;
    }
    if (record.ttl == 0) {
        gone.push_back({found->name, found->ifIndex, found->source});
        Erase(found);
        return gone;
    }
    std::optional<Lifetime>& lifetime = record.type == kTypeSrv ? found->srv : found->txt;
    if (!lifetime) lifetime.emplace();
    Renew(*lifetime, record.ttl, now);
    return gone;
}

std::optional<BrowsedInstances::Gone> BrowsedInstances::GiveWay(const Ipv6Address& source) {
    // The arriving instance counts for its sender.
    const auto count = [&](const Ipv6Address& sender) {
        const auto found = perSource_.find(sender);
        return (found == perSource_.end() ? 0 : found->second) + (sender == source ? 1 : 0);
    };
    // With two instances each kept for A and B, a new one from B makes the counts 2 and 3, so B
    // loses one. A sender with nothing kept isn't in perSource_ and can't set the maximum.
    std::size_t most = 0;
    for (const auto& [sender, kept] : perSource_) most = std::max(most, count(sender));
    // The newest instance of a sender with the most: instances_ is oldest first.
    const auto victim = std::find_if(instances_.rbegin(), instances_.rend(), [&](const Instance& instance) {
        return count(instance.source) == most;
    });
    std::optional<Gone> gone;
    if (victim->Resolvable()) gone = Gone{victim->name, victim->ifIndex, victim->source};
    // A reverse iterator's base is the element after the one it refers to; stepping on once first
    // gives the victim itself.
    Erase(std::next(victim).base());
    return gone;
}

// Ended instances are erased before any question is made for them. For the rest, questions that
// are due are collected and the next due time is rebuilt from their records.
BrowsedInstances::Due BrowsedInstances::TakeDue(Clock::time_point now) {
    Due due;
    nextDue_.reset();  // planned again below for every instance kept
    const auto ask = [&](Instance& instance, Lifetime& lifetime, DnsQuestion question) {
        if (lifetime.refreshes >= kRefreshes || lifetime.nextRefresh > now) return;
        auto& questions = due.refresh[instance.ifIndex];
        // Instances on one interface share the PTR question, and those of the same name from
        // different senders share SRV and TXT questions. One question then counts as a refresh for
        // each of them.
        const bool asked = std::any_of(questions.begin(), questions.end(), [&](const DnsQuestion& other) {
            return SameQuestion(other, question);
        });
        if (!asked) {
            // Neither the count nor the planned time changes, so the record stays due and NextDue
            // gives a time already reached.
            if (questions.size() >= kMaxQuestions) return;  // asked in the next query
            questions.push_back(std::move(question));
        }
        ++lifetime.refreshes;
        PlanRefresh(lifetime);
    };
    for (auto instance = instances_.begin(); instance != instances_.end();) {
        // One expired record is enough to end the instance, even if its others were renewed.
        const bool ended = instance->ptr.End() <= now || (instance->srv && instance->srv->End() <= now) ||
                           (instance->txt && instance->txt->End() <= now);
        if (ended) {
            if (instance->Resolvable())
                due.gone.push_back({instance->name, instance->ifIndex, instance->source});
            instance = Erase(instance);
            continue;
        }
        ask(*instance, instance->ptr, {serviceType_, kTypePtr, kClassIn, false});
        if (instance->srv) ask(*instance, *instance->srv, {instance->name, kTypeSrv, kClassIn, false});
        if (instance->txt) ask(*instance, *instance->txt, {instance->name, kTypeTxt, kClassIn, false});
        // Needed also for records not asked about now, since their earlier plans were cleared with
        // nextDue_.
        Plan(instance->ptr);
        if (instance->srv) Plan(*instance->srv);
        if (instance->txt) Plan(*instance->txt);
        ++instance;
    }
    for (auto item = due.refresh.begin(); item != due.refresh.end();) {
        item = item->second.empty() ? due.refresh.erase(item) : std::next(item);
    }
    return due;
}

bool BrowsedInstances::Keeps(const DnsName& name, std::uint32_t ifIndex, const Ipv6Address& source) const {
    return index_.count(KeyOf(name, ifIndex, source)) != 0;
}

std::optional<BrowsedInstances::Clock::time_point> BrowsedInstances::NextDue() const {
    // Heard can erase the last instance and leave an old time in nextDue_; this keeps it from
    // waking the owner.
    if (instances_.empty()) return std::nullopt;
    return nextDue_;
}

}  // namespace Platform::Dnssd
