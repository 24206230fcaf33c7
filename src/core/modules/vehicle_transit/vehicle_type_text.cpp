/*
 * Turns a track's object class, vehicle category and vehicle class codes into display text by
 * table lookup. objectTypeText sends the three vehicle classes to vehicleTypeText, which joins a
 * category name and a class name. The two name functions index fixed tables and fall back to
 * "Unknown" for codes outside them.
 */
#include "src/core/modules/vehicle_transit/vehicle_type_text.h"

#include <array>

#include "api/detail/core_aliases.h"

namespace an::core {

namespace {

constexpr int32_t kNoCategory = 8;
constexpr uint32_t kNoVehicleClass = 100;
constexpr const char* kUnknown = "Unknown";

constexpr std::array<const char*, 23> kVehicleClassNames = {
    "Car",                      // 0
    "Car with trailer",         // 1
    "Mini bus",                 // 2
    "Truck up 5 tons",          // 3
    "Small biaxial bus",        // 4
    "Two axle truck",           // 5
    "Three axle truck",         // 6
    "Special technique",        // 7
    "Large biaxial bus",        // 8
    "Trolleybus",               // 9
    "Tram",                     // 10
    "Truck bus trailer",        // 11
    "Large special technique",  // 12
    "Mega large bus",           // 13
    "Mega large truck",         // 14
    "Motorbike moped",          // 15
    "Bicycle",                  // 16
    "Special car",              // 17
    "Special minibus",          // 18
    "Special truck",            // 19
    "Two axle dump truck",      // 20
    "Three axle dump truck",    // 21
    "Four axle dump truck",     // 22
};

constexpr std::array<const char*, 9> kVehicleCategoryNames = {
    "Light",              // 0
    "Average",            // 1
    "Truck",              // 2
    "Large vehicle",      // 3
    "Mega large",         // 4
    "Moto",               // 5
    "Special transport",  // 6
    "Dump truck",         // 7
    "No category",        // 8
};

}  // namespace

std::string objectTypeText(int32_t objectClass, int32_t category, int32_t vehicleClass) {
    if (objectClass == ObjectClass::Car || objectClass == ObjectClass::Bicycle ||
        objectClass == ObjectClass::Motorcycle) {
        // Only these three classes use the category and class codes. For every other object class
        // those codes are ignored.
        return vehicleTypeText(category, vehicleClass);
    }
    if (objectClass == ObjectClass::Person) return "Person";
    if (objectClass == ObjectClass::Roadsign) return "Roadsign";
    if (objectClass == ObjectClass::Animal) return "Animal";
    return kUnknown;
}

std::string vehicleTypeText(int32_t category, int32_t vehicleClass) {
    // An unclassified track ignores its vehicle class, so it reads plain "No category" rather than
    // "No category : No category".
    if (category == kNoCategory) return vehicleCategoryName(kNoCategory);
    // The two lookups are independent. An out-of-range category with a known class reads, for
    // example, "Unknown : Car".
    return vehicleCategoryName(category) + " : " + vehicleClassName(vehicleClass);
}

std::string vehicleClassName(int32_t code) {
    // The cast to unsigned lets one bounds check reject negative codes too. For example, -1
    // becomes 4294967295, which is neither below 23 nor 100, so it reads "Unknown".
    const auto index = static_cast<uint32_t>(code);
    if (index < kVehicleClassNames.size()) return kVehicleClassNames[index];
    // 100 lies past the table, so it is matched only after the bounds test fails.
    if (index == kNoVehicleClass) return "No category";
    return kUnknown;
}

std::string vehicleCategoryName(int32_t code) {
    // The same unsigned cast as in vehicleClassName sends a negative category to "Unknown".
    const auto index = static_cast<uint32_t>(code);
    if (index < kVehicleCategoryNames.size()) return kVehicleCategoryNames[index];
    return kUnknown;
}

}  // namespace an::core
