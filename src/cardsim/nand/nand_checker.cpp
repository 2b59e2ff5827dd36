// The NAND model's protocol checker (see nand_checker.h).
#include "cardsim/nand/nand_checker.h"

namespace cardsim {

namespace {
// Expands the shared check list twice, once for names and once for texts, in the same order as the
// NandCheck enum, so that a check's enum value indexes its entry in both tables.
const char *const kNames[] = {
#define CARDSIM_NAND_CHECK(name, text) #name,
#include "cardsim/nand/nand_checks.def"
#undef CARDSIM_NAND_CHECK
};
const char *const kTexts[] = {
#define CARDSIM_NAND_CHECK(name, text) text,
#include "cardsim/nand/nand_checks.def"
#undef CARDSIM_NAND_CHECK
};
}  // namespace

NandChecker::NandChecker(int card_index)
    : where_("card " + std::to_string(card_index) + " nand"), checks_(kNames, kTexts) {}

const char *NandChecker::name(NandCheck c) { return kNames[size_t(c)]; }

}  // namespace cardsim
