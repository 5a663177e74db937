#pragma once
// Makes every transport known to the provider factory (CreateCommInterface).
void RegisterTransportProviders();
