// What a driver's question asks, from the way drivers really ask it: with or without
// diacritics, in any letter case, with "mai am", "km/h" or "kilometri pe oră".
#pragma once

#include <string>

namespace calvora::assistant {

enum class Intent {
    none, empty, fuel, range, points, speed, gear, clock, remaining_distance, remaining_time, cargo,
    destination, truck, cargo_damage, truck_damage, wear_engine, wear_transmission, wear_cabin, wear_chassis, wear_wheels,
    wear_trailer, job, earnings, next_rest, thanks, joke, help, greeting,
};

const char* intent_name(Intent intent);

// Lower case, Romanian diacritics folded, punctuation as blanks, "km/h" and its spoken forms
// as "kmh"; blank at both ends so that whole words can be looked for as " word".
std::string fold_question(const std::string& question);

Intent detect_intent(const std::string& question);

}  // namespace calvora::assistant
