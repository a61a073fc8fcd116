/* plist.h - pointer list: a growable array of untyped pointers.
 *
 * The list behind every list of the system (element children and
 * attributes, search results, menu entries). It grows and shrinks in steps
 * of 10 slots, which suits its many short lists. The list does not own its
 * entries; operations with a release flag free() them, so only entries that
 * came from malloc and own nothing else may be released that way.
 *
 * Misuse (an absent list, a position out of range) is not fatal: the check
 * is written to the assertion record and the operation does nothing. Only
 * PLIST_Num takes an absent list as empty without a record. */
#pragma once

struct PLIST {
    int capacity; /* allocated slots in items */
    int num;      /* slots in use */
    void **items; /* nullptr after a full list was cleared */
};

/* capacity < 1 means 10. */
PLIST *PLIST_New(int capacity);
/* Inserts at pos (0..num); later entries move up. The item, or nullptr. */
void *PLIST_Insert(PLIST *list, void *item, int pos);
void *PLIST_Add(PLIST *list, void *item);
/* Removes entry pos (0..num-1), free()ing it when release is set. */
void PLIST_Remove(PLIST *list, int pos, int release);
/* Empties the list; a full list also gives up its array (capacity 0). */
void PLIST_Clear(PLIST *list, int release);
void PLIST_Free(PLIST *list, int release);
void *PLIST_Get(const PLIST *list, int pos);
int PLIST_Num(const PLIST *list);
/* Position of the first entry equal to item, or -1. */
int PLIST_Find(const PLIST *list, const void *item);
void PLIST_Swap(PLIST *list, int pos1, int pos2);
/* A new list of the same capacity holding the same entries. */
PLIST *PLIST_Copy(const PLIST *list);
