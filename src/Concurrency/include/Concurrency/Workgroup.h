#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace Vesk::concurrency {

// One thread's membership in an audio workgroup: a move-only value holding
// one model of its concept in place (no allocation). Destroying or resetting
// a joined token makes the thread leave the workgroup. A default token holds
// no model and is never joined.
class WorkgroupToken {
public:
    struct Concept {
        virtual bool explicit_operator_bool() const = 0;
        virtual void reset() = 0;
        virtual void _move_construct_at(void* destination) && = 0;
        virtual ~Concept() = default; // a joined token leaves its workgroup
    };

    template <typename OsToken>
    class Model final : public Concept {
    public:
        explicit Model(OsToken&& token) : m_Token(std::move(token)) {}
        bool explicit_operator_bool() const override { return static_cast<bool>(m_Token); }
        void reset() override { m_Token.reset(); }
        void _move_construct_at(void* destination) && override { ::new (destination) Model(std::move(m_Token)); }
        OsToken& token() noexcept { return m_Token; }

    private:
        OsToken m_Token;
    };

    static constexpr std::size_t storageSize = 8 * sizeof(void*);

    WorkgroupToken() noexcept = default;

    template <typename OsToken>
        requires(!std::is_same_v<std::remove_cvref_t<OsToken>, WorkgroupToken> && !std::is_lvalue_reference_v<OsToken>)
    explicit WorkgroupToken(OsToken&& token) {
        static_assert(sizeof(Model<OsToken>) <= storageSize && alignof(Model<OsToken>) <= alignof(std::max_align_t));
        ::new (m_Storage) Model<OsToken>(std::move(token));
        m_HasModel = true;
    }

    WorkgroupToken(WorkgroupToken&& other) noexcept { takeFrom(other); }
    WorkgroupToken& operator=(WorkgroupToken&& other) noexcept {
        if (this != &other) {
            destroy();
            takeFrom(other);
        }
        return *this;
    }
    WorkgroupToken(WorkgroupToken const&) = delete;
    WorkgroupToken& operator=(WorkgroupToken const&) = delete;
    ~WorkgroupToken() { destroy(); }

    explicit operator bool() const { return m_HasModel && model()->explicit_operator_bool(); }
    void reset() {
        if (m_HasModel)
            model()->reset();
    }

    // The wrapped token when it is of type OsToken, else null.
    template <typename OsToken>
    OsToken* target() noexcept {
        auto* m = m_HasModel ? dynamic_cast<Model<OsToken>*>(model()) : nullptr;
        return m != nullptr ? &m->token() : nullptr;
    }

private:
    Concept* model() noexcept { return std::launder(reinterpret_cast<Concept*>(m_Storage)); }
    Concept const* model() const noexcept { return std::launder(reinterpret_cast<Concept const*>(m_Storage)); }
    void destroy() noexcept {
        if (m_HasModel)
            model()->~Concept();
        m_HasModel = false;
    }
    void takeFrom(WorkgroupToken& other) noexcept {
        if (other.m_HasModel) {
            std::move(*other.model())._move_construct_at(m_Storage);
            m_HasModel = true;
            other.destroy();
        }
    }

    alignas(std::max_align_t) unsigned char m_Storage[storageSize];
    bool m_HasModel = false;
};

namespace detail {

// The workgroup of a platform that has none (Linux): never valid, so the
// engine runs with one worker and nothing is ever joined.
struct NoOsWorkgroupToken {
    void reset() noexcept {}
    explicit operator bool() const noexcept { return false; }
};

struct NoOsWorkgroup {
    void join(NoOsWorkgroupToken&) const noexcept {}
    void reset() noexcept {}
    int getMaxParallelThreadCount() const noexcept { return 0; }
    explicit operator bool() const noexcept { return false; }
    bool operator==(NoOsWorkgroup const&) const noexcept { return true; }
};

} // namespace detail

// The host's audio workgroup as a copyable value holding one model in place.
// A default value wraps no workgroup. The OS types a model wraps need
// `join(OsToken&)`, `reset()`, `getMaxParallelThreadCount()`, `operator==`
// and `explicit operator bool`; the token type needs `reset()` and
// `explicit operator bool`, and leaves the workgroup when destroyed.
class Workgroup {
public:
    struct Concept {
        virtual void _copy_at(void* destination) const = 0;
        virtual void join(WorkgroupToken& token) const = 0;
        virtual bool operator_equal(Concept const& other) const = 0;
        virtual bool operator_not_equal(Concept const& other) const = 0;
        virtual bool explicit_operator_bool() const = 0;
        virtual WorkgroupToken makeToken() const = 0;
        virtual void reset() = 0;
        virtual int getMaxParallelThreadCount() const = 0;
        virtual ~Concept() = default;
    };

    template <typename OsWorkgroup, typename OsToken>
    class Model final : public Concept {
    public:
        explicit Model(OsWorkgroup workgroup) : m_Workgroup(std::move(workgroup)) {}

        void _copy_at(void* destination) const override { ::new (destination) Model(m_Workgroup); }

        void join(WorkgroupToken& token) const override {
            OsToken* os = token.target<OsToken>();
            if (os == nullptr)
                throw std::runtime_error("mismatching wrapped type");
            if (!m_Workgroup) {
                os->reset();
                return;
            }
            m_Workgroup.join(*os);
        }

        bool operator_equal(Concept const& other) const override {
            auto const* same = dynamic_cast<Model const*>(&other);
            return same != nullptr && m_Workgroup == same->m_Workgroup;
        }
        bool operator_not_equal(Concept const& other) const override { return !operator_equal(other); }
        bool explicit_operator_bool() const override { return static_cast<bool>(m_Workgroup); }
        WorkgroupToken makeToken() const override { return WorkgroupToken(OsToken{}); }
        void reset() override { m_Workgroup.reset(); }
        int getMaxParallelThreadCount() const override {
            return m_Workgroup ? static_cast<int>(m_Workgroup.getMaxParallelThreadCount()) : 0;
        }

    private:
        OsWorkgroup m_Workgroup;
    };

    static constexpr std::size_t storageSize = 8 * sizeof(void*);

    Workgroup() noexcept { ::new (m_Storage) Model<detail::NoOsWorkgroup, detail::NoOsWorkgroupToken>({}); }

    // Wraps a workgroup of the plug-in framework (or a test's own type).
    template <typename OsWorkgroup, typename OsToken>
    static Workgroup wrap(OsWorkgroup workgroup) {
        return Workgroup(std::in_place_type<Model<OsWorkgroup, OsToken>>, std::move(workgroup));
    }

    Workgroup(Workgroup const& other) { other.model()->_copy_at(m_Storage); }
    Workgroup& operator=(Workgroup const& other) {
        if (this != &other) {
            model()->~Concept();
            try {
                other.model()->_copy_at(m_Storage);
            } catch (...) {
                ::new (m_Storage) Model<detail::NoOsWorkgroup, detail::NoOsWorkgroupToken>({});
                throw;
            }
        }
        return *this;
    }
    ~Workgroup() { model()->~Concept(); }

    // Joins the calling thread, recording the membership in `token` (which
    // must come from this workgroup's `makeToken`). An empty workgroup resets
    // the token instead. Throws std::runtime_error "mismatching wrapped type"
    // for a token of another kind.
    void join(WorkgroupToken& token) const { model()->join(token); }
    WorkgroupToken makeToken() const { return model()->makeToken(); }
    void reset() { model()->reset(); }
    int getMaxParallelThreadCount() const { return model()->getMaxParallelThreadCount(); }
    explicit operator bool() const { return model()->explicit_operator_bool(); }

    friend bool operator==(Workgroup const& a, Workgroup const& b) { return a.model()->operator_equal(*b.model()); }
    friend bool operator!=(Workgroup const& a, Workgroup const& b) {
        return a.model()->operator_not_equal(*b.model());
    }

private:
    template <typename M, typename OsWorkgroup>
    Workgroup(std::in_place_type_t<M>, OsWorkgroup&& workgroup) {
        static_assert(sizeof(M) <= storageSize && alignof(M) <= alignof(std::max_align_t));
        ::new (m_Storage) M(std::forward<OsWorkgroup>(workgroup));
    }

    Concept* model() noexcept { return std::launder(reinterpret_cast<Concept*>(m_Storage)); }
    Concept const* model() const noexcept { return std::launder(reinterpret_cast<Concept const*>(m_Storage)); }

    alignas(std::max_align_t) unsigned char m_Storage[storageSize];
};

} // namespace Vesk::concurrency
