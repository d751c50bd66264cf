// Tests of this unit are added here.
