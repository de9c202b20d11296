#pragma once

// Columns of the transfer table whose cells change after a row is added.
inline constexpr int PROGRESS_COLUMN = 3;
inline constexpr int STATUS_COLUMN = 4;
inline constexpr int ACTIONS_COLUMN = 5;
