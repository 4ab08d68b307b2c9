/*
 * Records every call a fake strip driver receives into a list of records. The factory appends one
 * record per strip and hands the strip its index, and each strip writes only into its own record
 * under the shared mutex. Strips and recorder hold the state through a shared_ptr, so a strip
 * outliving the recorder still finds its record. Readers get copies taken under the lock. An
 * optional frame action runs inside each apply before the frame is checked.
 */
#include "rigs/led_strip_recorder.h"


namespace rigs {

struct LedStripRecorder::Shared {
    mutable std::mutex mutex;
    std::vector<StripRecord> records;
    // It is copied out under the lock and called without it, so the action may call the recorder's
    // own methods without deadlocking.
    std::function<void()> frameAction;
};

namespace {

class RecordingStrip : public stl::driver::led::LEDStripBase {
public:
    // The index is the record's position in the vector. It stays valid because records are only
    // appended, never erased.
    RecordingStrip(std::shared_ptr<LedStripRecorder::Shared> shared, std::size_t index, stl::SizeT ledCount)
        : LEDStripBase(ledCount), m_shared(std::move(shared)), m_index(index)
    {
    }
    ~RecordingStrip() override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // The record is only marked, not removed, so other strips' indices stay valid and live()
        // can filter it out.
        m_shared->records[m_index].destroyed = true;
    }

    stl::ErrorE configureHardware() override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ++m_shared->records[m_index].configured;
        return stl::ErrorE::Ok;
    }

    stl::ErrorE apply(const stl::color::RGBA* colorList, stl::SizeT colorListLength, bool inverse) override
    {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            action = m_shared->frameAction;
        }
        // Runs with the mutex released, so the action can block or advance a clock while other
        // strips and readers go on.
        if (action) {
            action();
        }
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        StripRecord& record = m_shared->records[m_index];
        // A null list, an empty one, or a length other than the strip's LED count is counted as
        // refused. For example, a 10-LED strip given 9 colours returns InvalidArgument and records
        // no frame.
        if (colorList == nullptr || colorListLength == 0 || colorListLength != m_ledCount) {
            ++record.refused;
            return stl::ErrorE::InvalidArgument;
        }
        StripFrame frame;
        frame.leds.assign(colorList, colorList + colorListLength);
        frame.inverse = inverse;
        // The strip's brightness is captured per frame, so a later brightness change does not
        // alter earlier frames.
        frame.brightness = m_brightness;
        record.frames.push_back(std::move(frame));
        return stl::ErrorE::Ok;
    }

    void clear() override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ++m_shared->records[m_index].cleared;
    }

private:
    std::shared_ptr<LedStripRecorder::Shared> m_shared;
    std::size_t m_index;
};

} // namespace

LedStripRecorder::LedStripRecorder() : m_shared(std::make_shared<Shared>()) {}

LedStripRecorder::~LedStripRecorder() = default;

stl::UniquePtr<stl::driver::led::LEDStripBase> LedStripRecorder::makeSK9822(stl::UInt16T dataPin,
                                                                             stl::UInt16T clkPin,
                                                                             stl::SizeT ledCount)
{
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        StripRecord record;
        record.dataPin = dataPin;
        record.clkPin = clkPin;
        record.ledCount = ledCount;
        m_shared->records.push_back(record);
        // The index is taken while still holding the lock, so concurrent makeSK9822 calls each get
        // their own record.
        index = m_shared->records.size() - 1;
    }
    return stl::makeUnique<RecordingStrip>(m_shared, index, ledCount);
}

std::vector<StripRecord> LedStripRecorder::strips() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // A copy is returned, so the caller can inspect it while strips keep recording.
    return m_shared->records;
}

std::size_t LedStripRecorder::made() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->records.size();
}

std::vector<StripRecord> LedStripRecorder::live() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::vector<StripRecord> result;
    for (const StripRecord& record : m_shared->records) {
        // Destroyed records stay in the list; this filter is the only place they are hidden.
        if (!record.destroyed) {
            result.push_back(record);
        }
    }
    return result;
}

std::size_t LedStripRecorder::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::size_t count = 0;
    for (const StripRecord& record : m_shared->records) {
        count += record.frames.size();
    }
    return count;
}

void LedStripRecorder::forgetFrames()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // Counters such as configured, cleared and refused are kept; only the frames go.
    for (StripRecord& record : m_shared->records) {
        record.frames.clear();
    }
}

std::vector<int> alphas(const std::vector<stl::color::RGBA>& leds)
{
    std::vector<int> result;
    result.reserve(leds.size());
    for (const stl::color::RGBA& led : leds) {
        // One int per LED, in the frame's order.
        result.push_back(led.alpha());
    }
    return result;
}

void LedStripRecorder::whileApplying(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // Replaces any earlier action. An empty function turns it off, because apply calls the action
    // only when it is set.
    m_shared->frameAction = std::move(action);
}

} // namespace rigs
