#pragma once
// Locations: the exit countries that have usable nodes, with their Russian
// names. A node's country is where the geolocation check saw its exit
// address during testing, not the label it carried in its subscription.
//
// Threads: constants and pure functions.

#include "core/json.h"
#include "core/models.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::locations {

// The location code of automatic choice: the best nodes of any country.
inline constexpr std::string_view AUTO = "";

// Upper-case codes and their display names, in alphabetical order of code.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 54> COUNTRY_NAMES = {{
    {"AE", "ОАЭ"},      {"AM", "Армения"},     {"AT", "Австрия"},   {"AU", "Австралия"},  {"BE", "Бельгия"},
    {"BG", "Болгария"}, {"BR", "Бразилия"},    {"BY", "Беларусь"},  {"CA", "Канада"},     {"CH", "Швейцария"},
    {"CN", "Китай"},    {"CY", "Кипр"},        {"CZ", "Чехия"},     {"DE", "Германия"},   {"DK", "Дания"},
    {"EE", "Эстония"},  {"ES", "Испания"},     {"FI", "Финляндия"}, {"FR", "Франция"},    {"GB", "Великобритания"},
    {"GE", "Грузия"},   {"GR", "Греция"},      {"HK", "Гонконг"},   {"HU", "Венгрия"},    {"ID", "Индонезия"},
    {"IE", "Ирландия"}, {"IL", "Израиль"},     {"IN", "Индия"},     {"IR", "Иран"},       {"IT", "Италия"},
    {"JP", "Япония"},   {"KR", "Южная Корея"}, {"KZ", "Казахстан"}, {"LT", "Литва"},      {"LU", "Люксембург"},
    {"LV", "Латвия"},   {"MD", "Молдова"},     {"MX", "Мексика"},   {"NL", "Нидерланды"}, {"NO", "Норвегия"},
    {"PL", "Польша"},   {"PT", "Португалия"},  {"RO", "Румыния"},   {"RS", "Сербия"},     {"RU", "Россия"},
    {"SE", "Швеция"},   {"SG", "Сингапур"},    {"SK", "Словакия"},  {"TR", "Турция"},     {"TW", "Тайвань"},
    {"UA", "Украина"},  {"US", "США"},         {"VN", "Вьетнам"},   {"ZA", "ЮАР"},
}};

// The display name: "Авто" for AUTO, the table's name of the upper-cased
// code, or the upper-cased code itself when the table lacks it.
[[nodiscard]] std::string country_name(std::string_view code);

// One exit country that has usable nodes.
struct Location {
  std::string code;              // upper case
  std::string name;              // country_name(code)
  int nodes = 0;                 // usable nodes of the country
  double best_latency_ms = 0.0;  // lowest among them; a node without latency counts as 0.0

  // The snapshot's form: "code", "name", "nodes", "best_latency_ms", in this order.
  [[nodiscard]] Json to_dict() const;

  bool operator==(const Location&) const = default;
};

// The countries of a ranked list (ranker::rank, normally without a country
// filter), each reduced to its locally usable nodes; most nodes first, then
// lowest best latency, then the rank order of each country's best node.
// Results without a country belong to no location.
[[nodiscard]] std::vector<Location> list_locations(const std::vector<Result>& ranked);

}  // namespace brisvane::locations
