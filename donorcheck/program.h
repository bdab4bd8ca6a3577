// The donation-check door program.
#pragma once

// The whole run: program-start step, DoorOpen, banner, level file, the donor's or the
// non-donor's screens. Ends the program.
void DonorCheckMain();

#include "platform/pc/text.h"

// The caller's name, or the alias the drop file gives beside it, is on the optional list
// of donors, DONORS.TXT in the door's directory: one name a line, compared without
// regard to case or surrounding blanks.
bool OnDonorList(const Text& fullName, const Text& alias = Text());

void ShowBanner();
void ShowDonorThanks();
void ShowNonDonorScreen();
void ShowNonDonorAppeal();
void ShowRegisterPrompt();
