// placeholder until downloads land
