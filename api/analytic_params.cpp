#include "api/analytic_params.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "api/analytics/registry.h"
#include "api/detail/field_rows.h"

namespace an::v1 {

namespace {

// A new block of its own holding a copy of the source's, or null.
template <class T>
std::unique_ptr<T> deepCopy(const std::unique_ptr<T>& source) {
    return source ? std::make_unique<T>(*source) : nullptr;
}

// The blocks that no analytic reads (the analytics' blocks are those of the
// registry).
auto unreadBlocks() {
    return std::make_tuple(&AnalyticParams::pointsBlock, &AnalyticParams::classPointsBlock,
                           &AnalyticParams::bordersBlock, &AnalyticParams::crossingBlock,
                           &AnalyticParams::quadBlock, &AnalyticParams::levelBlock, &AnalyticParams::pairBlock,
                           &AnalyticParams::doubleBlock, &AnalyticParams::namedValuesBlock);
}

// The record is its head and one pointer per block, and each block is either
// an analytic's (the registry) or an unread one: a block that neither list
// names would be left out of the copy.
struct RecordHead {
    std::string analyticId;
    std::string reservedName;
    bool attachImages;
};
static_assert(sizeof(AnalyticParams) ==
                  sizeof(RecordHead) + (std::tuple_size_v<decltype(analyticRegistry())> +
                                        std::tuple_size_v<decltype(unreadBlocks())>) *
                                           sizeof(std::unique_ptr<int>),
              "a block of AnalyticParams is neither registered (api/analytics/registry.h) nor an unread block");

// Every member of a registered analytic's <Kind>Fields has its row in the
// description's table.
template <class Description>
constexpr bool fieldsHaveTheirRows() {
    static_assert(fields::everyFieldHasARow<Description>(),
                  "a member of the block's Fields struct has no row in its description's table (or a row too many)");
    return true;
}

template <class... Registered>
constexpr bool everyAnalyticsFieldsHaveTheirRows(const std::tuple<Registered...>*) {
    return (fieldsHaveTheirRows<typename Registered::Description>() && ...);
}
static_assert(everyAnalyticsFieldsHaveTheirRows(static_cast<const decltype(analyticRegistry())*>(nullptr)));

}  // namespace

// ---------------------------------------------------------------------------
// Equality of the blocks no analytic reads (the analytics' blocks compare as
// their tables say, api/analytics/<kind>.cpp).

bool operator==(const PointsSettings& a, const PointsSettings& b) {
    return a.value == b.value && a.points == b.points && a.extraValue == b.extraValue;
}

bool operator==(const ClassPointsSettings& a, const ClassPointsSettings& b) {
    return a.classes == b.classes && a.points == b.points && a.extraValue == b.extraValue;
}

bool operator==(const BordersSettings& a, const BordersSettings& b) { return a.borders == b.borders; }

bool operator==(const FlaggedPolygon& a, const FlaggedPolygon& b) {
    return static_cast<const CustomPolygonEntity&>(a) == static_cast<const CustomPolygonEntity&>(b) &&
           a.firstFlag == b.firstFlag && a.secondFlag == b.secondFlag;
}

bool operator==(const CrossingSettings& a, const CrossingSettings& b) {
    return a.borders == b.borders && a.polygons == b.polygons;
}

bool operator==(const QuadSettings& a, const QuadSettings& b) {
    return a.value1 == b.value1 && a.value2 == b.value2 && a.value3 == b.value3 && a.value4 == b.value4;
}

bool operator==(const PairSettings& a, const PairSettings& b) { return a.first == b.first && a.second == b.second; }

bool operator==(const NamedValue& a, const NamedValue& b) { return a.name == b.name && a.value == b.value; }

// ---------------------------------------------------------------------------
// AnalyticParams

AnalyticParams::AnalyticParams() = default;

AnalyticParams::AnalyticParams(const AnalyticParams& other)
    : analyticId(other.analyticId), reservedName(other.reservedName), attachImages(other.attachImages) {
    forEachAnalytic([&](const auto& analytic) { this->*analytic.block = deepCopy(other.*analytic.block); });
    fields::forEach(unreadBlocks(), [&](auto block) { this->*block = deepCopy(other.*block); });
}

AnalyticParams& AnalyticParams::operator=(const AnalyticParams& other) {
    if (this != &other) {
        AnalyticParams copy(other);
        *this = std::move(copy);
    }
    return *this;
}

AnalyticParams::AnalyticParams(AnalyticParams&& other) noexcept = default;
AnalyticParams& AnalyticParams::operator=(AnalyticParams&& other) noexcept = default;
AnalyticParams::~AnalyticParams() = default;

}  // namespace an::v1
