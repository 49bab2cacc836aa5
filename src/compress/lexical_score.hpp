#pragma once
// The lexical relevance score of a chunk: the share of the task's keywords found in it, on
// the scale 0 to 9. The floor under every model score and the only score without one.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Up to 32 distinct keywords of a task text, in ascending byte order: stems of the first 5
// characters of longer words, CJK words of 2 to 4 characters whole and longer ones as pairs.
std::vector<std::string> task_keywords(std::string_view task);

// Adds the keywords of one word (trimmed of "-", "." and "/") and clears it.
void collect_keyword(std::vector<std::string>& keywords, std::string& word);

// 4.0 without keywords; else 9 × found / keywords.
float lexical_overlap_score(std::string_view task, std::string_view chunk);

}  // namespace tolvane
