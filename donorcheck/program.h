// The donation-check door program.
#pragma once

// The whole run: program-start step, DoorOpen, banner, level file, the donor's or the
// non-donor's screens. Ends the program.
void DonorCheckMain();

void ShowBanner();
void ShowDonorThanks();
void ShowNonDonorAppeal();
void ShowRegisterPrompt();
