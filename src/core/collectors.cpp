// registry: filled in below
