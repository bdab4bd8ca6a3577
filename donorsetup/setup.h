// The setup program: four questions, then the door configuration file and the level file.
#pragma once

void DonorSetupMain();
