#include "app/quillmoor.h"

// Not built yet: the transfer work fills these in.
void Quillmoor::cancel_transfer(TransferId) {}
