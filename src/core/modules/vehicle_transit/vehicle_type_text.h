#pragma once

// The texts that name what a track is: its object class, and for a vehicle
// the category and class that the vehicle-type vote gave it. A track that was
// never classified carries category 8 and vehicle class 100 and reads
// "No category".

#include <cstdint>
#include <string>

namespace an::core {

// "Person" (class 2), "Roadsign" (3), "Animal" (5); the vehicle classes Car
// (0), Bicycle (1) and Motorcycle (4) read vehicleTypeText(category,
// vehicleClass); every other class "Unknown".
std::string objectTypeText(int32_t objectClass, int32_t category, int32_t vehicleClass);

// "No category" for category 8, otherwise "<category name> : <class name>",
// e.g. "Light : Car".
std::string vehicleTypeText(int32_t category, int32_t vehicleClass);

// Name of a vehicle class 0..22 ("Car" ... "Four axle dump truck") or 100
// ("No category"); "Unknown" for any other code.
std::string vehicleClassName(int32_t code);

// Name of a vehicle category 0..8 ("Light" ... "No category"); "Unknown" for
// any other code.
std::string vehicleCategoryName(int32_t code);

}  // namespace an::core
